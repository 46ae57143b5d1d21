// Fingerprint speed on the generated tree (bench/make_tree.py).
//
//   fingerprint_bench --tree=/path/to/tree [Google Benchmark flags]
//
// PlainBaseline is the floor: walk src/ with the standard library, read every
// file and feed path and bytes to SHA-256, with no ignore rules and no
// matching. Fingerprint must stay close to it; WalkOnly isolates the walk.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cache/fingerprint.h"
#include "platform/walk.h"
#include "util/sha256.h"

namespace {

std::filesystem::path g_tree;

void feed(vortan::Sha256& digest, const std::filesystem::path& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

void PlainBaseline(benchmark::State& state) {
  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    auto digest = vortan::Sha256::create();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(g_tree / "src")) {
      if (entry.is_regular_file()) {
        digest->update(entry.path().string());
        feed(*digest, entry.path(), buffer);
        ++files;
      }
    }
    benchmark::DoNotOptimize(digest->finish_hex());
    state.counters["files"] = static_cast<double>(files);
  }
}

void Fingerprint(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = vortan::compute_fingerprint(g_tree, {"src/**/*.py"}, {});
    if (!digest.has_value()) {
      state.SkipWithError(digest.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(*digest);
  }
}

// The ten tasks of the workload, one package each: what a no-op run of all
// of them pays for fingerprints.
void FingerprintTenTasks(benchmark::State& state) {
  for (auto _ : state) {
    for (int pkg = 0; pkg < 10; ++pkg) {
      auto digest =
          vortan::compute_fingerprint(g_tree, {"src/pkg" + std::to_string(pkg) + "/**/*.py"}, {});
      benchmark::DoNotOptimize(digest);
    }
  }
}

void WalkOnly(benchmark::State& state) {
  vortan::platform::WalkOptions options;
  options.enter = [](std::string_view relative) { return relative.starts_with("src"); };
  for (auto _ : state) {
    std::size_t files = 0;
    auto status = vortan::platform::walk_ignoring(
        g_tree, options, [&](const vortan::platform::WalkEntry& entry) -> vortan::Status {
          files += entry.regular_file ? 1 : 0;
          return vortan::ok();
        });
    benchmark::DoNotOptimize(status);
    state.counters["files"] = static_cast<double>(files);
  }
}

BENCHMARK(PlainBaseline)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(Fingerprint)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(FingerprintTenTasks)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(WalkOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--tree=", 7) == 0) {
      g_tree = argv[i] + 7;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_tree.empty() || !std::filesystem::is_directory(g_tree / "src")) {
    std::cerr << "usage: fingerprint_bench --tree=DIR (made by bench/make_tree.py)\n";
    return 2;
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
