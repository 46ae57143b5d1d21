// The hot text paths of a run: expanding a task's command, matching paths
// against its input globs, and checking paths against an ignore file; and
// what a signed shared-cache entry costs its writer and each reader.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cache/remote_transfer.h"
#include "config/interpolate.h"
#include "util/ed25519.h"
#include "util/glob.h"
#include "util/ignore_rules.h"

namespace {

// Repository-like relative paths: a few hundred, at several depths.
const std::vector<std::string>& sample_paths() {
  // A function-local static, so the list is built on the first call and shared afterwards. Eight
  // directories, eight numbered subdirectories and eight names give 8 * 8 * 8 = 512 paths, such as
  // "src/app/m0/views.py". Callers fetch it before their timed loop, which keeps the building out
  // of the measurement.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const char* dirs[] = {"src/app",   "src/app/api", "src/app/models", "tests/unit",
                          "tests/e2e", "docs",        "build/lib",      "node_modules/x"};
    const char* names[] = {"__init__.py", "views.py", "models.py", "test_api.py",
                           "README.md",   "conf.txt", "data.json", "main.pyc"};
    for (const char* dir : dirs) {
      for (int i = 0; i < 8; ++i) {
        for (const char* name : names) {
          out.push_back(std::string(dir) + "/m" + std::to_string(i) + "/" + name);
        }
      }
    }
    return out;
  }();
  return paths;
}

void Interpolate(benchmark::State& state) {
  // UNSET has no entry here although the command refers to it, so the timing includes a reference
  // to a name the map lacks.
  const vortan::VariableMap variables = {
      {"SRC", "src/app"}, {"PY", "python3"}, {"ARGS", "-q --maxfail=1"}, {"OUT", "build"}};
  const std::string cmd =
      "${PY} -m pytest ${ARGS} ${SRC}/tests --junitxml=${OUT}/junit.xml ${UNSET} && "
      "${PY} -m ruff check ${SRC} && echo done > ${OUT}/stamp";
  const std::vector<std::string> extra = {"-k", "smoke", "LEVEL=2"};
  for (auto _ : state) {
    // DoNotOptimize makes the result count as used; without it the compiler could drop work whose
    // outcome nobody reads.
    benchmark::DoNotOptimize(vortan::interpolate_command(cmd, extra, variables));
  }
}
BENCHMARK(Interpolate);

void GlobMatch(benchmark::State& state) {
  // Compiled once, ahead of the loop, so only matching is timed.
  auto set = vortan::GlobSet::compile(
      {"src/**/*.py", "tests/**/test_*.py", "docs/*.md", "**/*.{json,toml}", "build/?ib/**"});
  if (!set.has_value()) {
    state.SkipWithError("patterns did not compile");
    return;
  }
  const auto& paths = sample_paths();
  for (auto _ : state) {
    std::size_t matched = 0;
    for (const std::string& path : paths) {
      matched += set->matches(path) ? 1 : 0;
    }
    benchmark::DoNotOptimize(matched);
  }
  // One iteration checks the whole list, so items are iterations times 512 and the reported rate
  // is per path, not per pass.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(GlobMatch);

void GitignoreMatch(benchmark::State& state) {
  // The rules mix plain names, directory patterns, a character class, a negation and one pattern
  // anchored by its leading slash, so a check has several kinds of rule to get through.
  const auto rules = vortan::IgnoreRules::parse(
      "# Python\n__pycache__/\n*.py[cod]\n*.egg-info/\n.venv/\nbuild/\ndist/\n"
      "node_modules/\n*.log\n!keep.log\n/docs/_build\n.mypy_cache/\ncoverage.xml\n");
  const auto& paths = sample_paths();
  for (auto _ : state) {
    std::size_t ignored = 0;
    for (const std::string& path : paths) {
      ignored += rules.check(path, false) == vortan::IgnoreVerdict::Ignored ? 1 : 0;
    }
    benchmark::DoNotOptimize(ignored);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(GitignoreMatch);

// An entry of 100 outputs, as a build task's `dist/` might leave.
std::pair<vortan::ActionResult, vortan::RemoteMeta> sample_entry() {
  vortan::ActionResult entry;
  vortan::RemoteMeta meta;
  for (int i = 0; i < 100; ++i) {
    // Each pass adds one output file and one mode, so the entry at index i in meta.modes belongs
    // to output_files[i]. Keep the two lists the same length when changing the sample.
    entry.output_files.push_back(
        {"dist/pkg/module_" + std::to_string(i) + ".py", {std::string(64, 'a'), 4096}, false});
    meta.modes.push_back(0644);
  }
  entry.stdout_digest = vortan::BlobDigest{std::string(64, 'c'), 120};
  return {entry, meta};
}

// Building the statement and signing it: once per upload.
void SignEntry(benchmark::State& state) {
  // The key and the sample are made before the loop; an iteration pays for the statement text and
  // the signature over it, nothing else.
  auto key = vortan::Ed25519SecretKey::generate();
  const auto [entry, meta] = sample_entry();
  const std::string action(64, 'k');
  for (auto _ : state) {
    benchmark::DoNotOptimize(key->sign(vortan::signed_statement(action, entry, meta)));
  }
}
BENCHMARK(SignEntry);

// Building the statement and checking it against two trusted keys, the
// signer second (a rotation): once per restore.
void VerifyEntry(benchmark::State& state) {
  auto key = vortan::Ed25519SecretKey::generate();
  auto other = vortan::Ed25519SecretKey::generate();
  const auto [entry, meta] = sample_entry();
  const std::string action(64, 'k');
  // Signed once, untimed. The signature covers exactly the text signed_statement gives for this
  // action, entry and meta, so the loop must pass the same three or verification fails.
  const std::string signature = *key->sign(vortan::signed_statement(action, entry, meta));
  // With the signer's key second, each iteration pays for one check that fails and one that
  // succeeds. In the other order the short circuit below would skip the second check and the
  // benchmark would time only half the work.
  const vortan::Ed25519PublicKey trusted[] = {*other->public_key(), *key->public_key()};
  for (auto _ : state) {
    // Rebuilt inside the loop because a reader has to derive the statement from the entry before
    // it can check the signature.
    const std::string statement = vortan::signed_statement(action, entry, meta);
    bool ok = false;
    for (const auto& public_key : trusted) {
      ok = ok || vortan::ed25519_verify(public_key, statement, signature);
    }
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(VerifyEntry);

}  // namespace

// Supplies main, which reads the Google Benchmark flags and runs the functions registered above.
BENCHMARK_MAIN();
