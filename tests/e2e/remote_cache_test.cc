// The remote cache against real servers: the client alone, then whole runs
// of two clones of one project sharing nginx on a loopback port (the quick
// self-hosted setup the README shows), and runs against a loopback server
// that fails in the ways real ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "cache/action_key.h"
#include "cache/digest_index.h"
#include "cache/fingerprint.h"
#include "cache/read_python_env.h"
#include "cache/remote_cache.h"
#include "cache/remote_transfer.h"
#include "cache/remote_tree.h"
#include "require_nginx.h"
#include "testing/background_process.h"
#include "testing/loopback_http_server.h"
#include "testing/nginx_server.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::NginxServer;
using testing::TempDir;

BlobDigest digest_of(const std::string& bytes) { return {*sha256_hex(bytes), bytes.size()}; }

// Blobs and an entry go up below a URL prefix and come back byte for byte;
// an absent entry is a miss.
TEST(RemoteCacheE2e, RoundTripThroughNginx) {
  NginxServer server;
  REQUIRE_NGINX(server);
  TempDir dir;
  auto opened = open_remote_cache(
      {server.url() + "/shared", RemoteCacheSettings::Mode::ReadWrite, "any-token"});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  RemoteCache& cache = **opened;

  std::string large(5 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 7919) >> 5);
  }
  dir.write("large.bin", large);
  const std::string key(64, '1');
  auto miss = cache.get_action(key);
  ASSERT_TRUE(miss.has_value()) << miss.error().message;
  EXPECT_FALSE(miss->has_value());

  ASSERT_TRUE(cache.put_blob_file(digest_of(large), dir / "large.bin").has_value());
  ASSERT_TRUE(cache.put_blob_bytes(digest_of(""), "").has_value());
  ActionResult action;
  action.output_files = {{"dist/large.bin", digest_of(large), false}};
  action.stdout_digest = digest_of("");
  ASSERT_TRUE(cache.put_action(key, action).has_value());
  EXPECT_TRUE(fs::exists(server.root() / "shared/cas" / digest_of(large).hash));

  auto hit = cache.get_action(key);
  ASSERT_TRUE(hit.has_value()) << hit.error().message;
  EXPECT_EQ(*hit, action);
  ASSERT_TRUE(cache.get_blob(digest_of(large), dir / "back.bin").has_value());
  EXPECT_EQ(dir.read("back.bin"), large);
  ASSERT_TRUE(cache.get_blob(digest_of(""), dir / "empty").has_value());
  EXPECT_TRUE(fs::exists(dir / "empty"));
}

// A server that goes away between requests: the next request is an error,
// not a hang.
TEST(RemoteCacheE2e, StoppedServerIsAnError) {
  NginxServer server;
  REQUIRE_NGINX(server);
  auto opened = open_remote_cache({server.url(), RemoteCacheSettings::Mode::Read, ""});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_TRUE((*opened)->get_action(std::string(64, '2')).has_value());
  server.stop();
  auto after = (*opened)->get_action(std::string(64, '2'));
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().message.find(server.url()), std::string::npos) << after.error().message;
}

using Env = std::map<std::string, std::optional<std::string>>;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int count(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// Every byte value, so that a restore that is not byte for byte shows.
std::string binary_content() {
  std::string bytes;
  for (int round = 0; round < 300; ++round) {
    for (int b = 0; b < 256; ++b) {
      bytes += static_cast<char>((b + round) & 0xff);
    }
  }
  return bytes;
}

// One clone of a project whose `build` task turns its inputs into two
// outputs (one executable) and appends a line to `log`, a file outside every
// clone, each time its command really runs.
class Clone {
 public:
  Clone(const std::filesystem::path& log, const std::string& cmd_suffix = "")
      : dir_({{"vortan.toml",
               "[tasks.build]\n"
               "cmd = \"echo ran >> " +
                   log.string() +
                   " && mkdir -p dist && cp src/data.bin dist/data.bin && "
                   "cat src/app.py > dist/app && chmod 755 dist/app && echo built" +
                   cmd_suffix +
                   "\"\n"
                   "inputs = [\"src/\"]\n"
                   "outputs = [\"dist/\"]\n"
                   "input_env = [\"TARGET\"]\n"},
              {"src/data.bin", binary_content()},
              {"src/app.py", "#!/bin/sh\necho app\n"}}) {}

  testing::RunOutput run(const std::string& url, const std::string& mode, Env env = {}) const {
    testing::RunOptions options;
    options.cwd = dir_.path();
    options.env = std::move(env);
    options.env["VORTAN_REMOTE_CACHE"] = url;
    options.env["VORTAN_REMOTE_CACHE_MODE"] = mode;
    return testing::run_vortan({"run", "build"}, options);
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

const std::string k_warning = "⚠ Remote cache unavailable: ";

// The read-write clone runs and uploads; a read-only clone elsewhere then
// gets the task cached without running its command, its outputs restored
// byte for byte with their modes, and no warning.
TEST(RemoteCacheE2e, SecondCloneRestoresWhatTheFirstRan) {
  NginxServer server;
  REQUIRE_NGINX(server);
  TempDir shared;
  const fs::path log = shared / "runs.log";
  Clone writer(log);
  Clone reader(log);

  auto first = writer.run(server.url(), "read-write");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "✔ build (ok)")) << first.out;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(count(testing::read_file(log), "ran"), 1);

  auto second = reader.run(server.url(), "read");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out, "✔ build (cached)")) << second.out;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(count(testing::read_file(log), "ran"), 1) << "the command ran in the second clone";
  // The clone has no history of its own: the time saved is the writer's run.
  EXPECT_TRUE(contains(second.out, "saved by the cache)")) << second.out;
  EXPECT_EQ(reader.dir().read("dist/data.bin"), binary_content());
  EXPECT_EQ(reader.dir().read("dist/app"), "#!/bin/sh\necho app\n");
  EXPECT_EQ(fs::status(reader.dir() / "dist/app").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::status(reader.dir() / "dist/data.bin").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  // The restore was recorded locally: the next run does not ask the server.
  server.stop();
  auto third = reader.run(server.url(), "read");
  EXPECT_TRUE(contains(third.out, "✔ build (cached)")) << third.out;
  EXPECT_EQ(third.err, "");
}

// The fresh-clone pattern: an install step kept out of the remote (its
// pyvenv.cfg names the clone's own path) runs in a new clone, and its
// dependents are restored under their own keys instead of running because it
// did. Once restored, an install step that runs again without changing what
// it produced leaves them cached.
TEST(RemoteCacheE2e, FreshCloneRestoresTheDependentsOfAnInstallStep) {
  NginxServer server;
  REQUIRE_NGINX(server);
  TempDir shared;
  const fs::path log = shared / "runs.log";
  const std::string config =
      "[tasks.venv]\n"
      "cmd = \"mkdir -p .venv && printf 'version = 3.11.7\\\\ncommand = %s\\\\n' \\\"$PWD\\\" "
      "> .venv/pyvenv.cfg\"\n"
      "inputs = [\"pyproject.toml\"]\noutputs = [\".venv/pyvenv.cfg\"]\nshare = false\n"
      "[tasks.lint]\ncmd = \"echo ran >> " +
      log.string() +
      " && mkdir -p out && cp src/app.py out/lint.txt\"\n"
      "inputs = [\"src/\"]\noutputs = [\"out/\"]\ndepends_on = [\"venv\"]\n";
  auto clone = [&] {
    return TempDir({{"vortan.toml", config},
                    {"pyproject.toml", "[project]\nname = \"app\"\n"},
                    {"src/app.py", "print('app')\n"}});
  };
  auto run = [&](const TempDir& dir, const std::string& mode) {
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    options.env["VORTAN_REMOTE_CACHE_MODE"] = mode;
    return testing::run_vortan({"run", "lint", "--explain"}, options);
  };
  TempDir writer = clone();
  auto first = run(writer, "read-write");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(count(testing::read_file(log), "ran"), 1);

  TempDir reader = clone();
  auto second = run(reader, "read");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out, "✔ venv (ok)\n  ↳ no record yet\n")) << second.out;
  EXPECT_TRUE(contains(second.out, "✔ lint (cached)\n")) << second.out;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(count(testing::read_file(log), "ran"), 1) << "lint ran in the second clone";
  EXPECT_EQ(reader.read("out/lint.txt"), "print('app')\n");

  reader.write("pyproject.toml", "[project]\nname = \"app\"\n# edited\n");
  auto third = run(reader, "read");
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_TRUE(contains(third.out, "✔ venv (ok)\n  ↳ pyproject.toml changed\n")) << third.out;
  EXPECT_TRUE(contains(third.out, "✔ lint (cached)\n")) << third.out;
  EXPECT_EQ(count(testing::read_file(log), "ran"), 1);
}

// What a run printed travels with its result: a restore in grouped mode
// shows it, marked replayed, and keeps it for the next local hit.
TEST(RemoteCacheE2e, RestoreReplaysWhatTheRunPrinted) {
  NginxServer server;
  REQUIRE_NGINX(server);
  TempDir shared;
  const fs::path log = shared / "runs.log";
  Clone writer(log);
  Clone reader(log);
  const Env grouped = {{"VORTAN_OUTPUT", "grouped"}};

  auto first = writer.run(server.url(), "read-write", grouped);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "✔ build (ok)\nbuilt\n")) << first.out;

  auto second = reader.run(server.url(), "read", grouped);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out,
                       "✔ build (cached)\n  ↳ restored from the remote cache\n"
                       "  ↳ output replayed from the cache\nbuilt\n"))
      << second.out;
  EXPECT_EQ(count(testing::read_file(log), "ran"), 1);

  server.stop();
  auto third = reader.run(server.url(), "read", grouped);
  EXPECT_TRUE(contains(third.out, "✔ build (cached)\n  ↳ output replayed from the cache\nbuilt\n"))
      << third.out;
}

// What the action key covers: a clone that differs in an input, the command
// or an `input_env` value runs the command; an identical clone does not.
TEST(RemoteCacheE2e, ChangedInputCommandOrInputEnvMisses) {
  NginxServer server;
  REQUIRE_NGINX(server);
  TempDir shared;
  const fs::path log = shared / "runs.log";
  Clone writer(log);
  auto first = writer.run(server.url(), "read-write", {{"TARGET", "linux"}});
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  struct Case {
    const char* name;
    std::string cmd_suffix;
    std::function<void(const TempDir&)> change;
    std::optional<std::string> target;
    bool cached;
  };
  const Case cases[] = {
      {"identical clone", "", [](const TempDir&) {}, "linux", true},
      {"changed input", "", [](const TempDir& d) { d.write("src/app.py", "changed\n"); }, "linux",
       false},
      {"new input file", "", [](const TempDir& d) { d.write("src/extra.py", ""); }, "linux", false},
      {"changed command", " again", [](const TempDir&) {}, "linux", false},
      {"changed input_env value", "", [](const TempDir&) {}, "mac", false},
      {"input_env unset", "", [](const TempDir&) {}, std::nullopt, false},
  };
  int runs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clone clone(log, c.cmd_suffix);
    c.change(clone.dir());
    auto result = clone.run(server.url(), "read", {{"TARGET", c.target}});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "✔ build (cached)"), c.cached) << result.out;
    EXPECT_EQ(result.err, "");
    runs += c.cached ? 0 : 1;
    EXPECT_EQ(count(testing::read_file(log), "ran"), runs);
  }
}

// A deleted output is never taken as cached: without a remote (or with one
// that lacks the entry) the task runs again; with one that holds it, the
// output is restored from there instead.
TEST(RemoteCacheE2e, DeletedOutputRunsAgainOrIsRestored) {
  NginxServer server;
  NginxServer empty_server;
  REQUIRE_NGINX(server);
  REQUIRE_NGINX(empty_server);
  TempDir shared;
  const fs::path log = shared / "runs.log";
  Clone clone(log);
  ASSERT_EQ(clone.run(server.url(), "read-write").status, 0);

  struct Case {
    const char* name;
    std::string url;
    bool cached;
  };
  const Case cases[] = {
      {"no remote", "", false},
      {"remote without the entry", empty_server.url(), false},
      {"remote with the entry", server.url(), true},
  };
  int runs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(clone.dir() / "dist/data.bin");
    auto result = clone.run(c.url, "read");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "✔ build (cached)"), c.cached) << result.out;
    EXPECT_EQ(result.err, "");
    runs += c.cached ? 0 : 1;
    EXPECT_EQ(count(testing::read_file(log), "ran"), runs);
    EXPECT_EQ(clone.dir().read("dist/data.bin"), binary_content());
  }
}

// A server that goes away during a run (the first task's command stops it):
// one warning, and every task still runs and succeeds.
TEST(RemoteCacheE2e, ServerStoppedMidRunWarnsOnce) {
  NginxServer server;
  REQUIRE_NGINX(server);
  const fs::path pid_file = server.root().parent_path() / "nginx.pid";
  ASSERT_TRUE(testing::BackgroundProcess::wait_until([&] { return fs::exists(pid_file); },
                                                     std::chrono::seconds(5)));
  TempDir dir({{"vortan.toml", "[tasks.a]\ncmd = \"kill $(cat " + pid_file.string() +
                                   ") && sleep 0.2 && echo ran-a\"\ninputs = [\"src/\"]\n"
                                   "[tasks.b]\ncmd = \"echo ran-b\"\ninputs = [\"src/\"]\n"
                                   "depends_on = [\"a\"]\n"
                                   "[tasks.c]\ncmd = \"echo ran-c\"\ninputs = [\"src/\"]\n"
                                   "depends_on = [\"b\"]\n"},
               {"src/x.py", "x\n"}});
  testing::RunOptions options;
  options.cwd = dir.path();
  options.env["VORTAN_REMOTE_CACHE"] = server.url();
  options.env["VORTAN_REMOTE_CACHE_MODE"] = "read-write";
  auto result = testing::run_vortan({"run", "c"}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (const char* line : {"✔ a (ok)", "✔ b (ok)", "✔ c (ok)"}) {
    EXPECT_TRUE(contains(result.out, line)) << result.out;
  }
  EXPECT_EQ(count(result.err, k_warning), 1) << result.err;
}

// A server answering 500 turns the remote off with one warning; one serving a
// tampered blob only makes that task miss, without a warning. Either way the
// task runs locally and no corrupt file is ever restored.
TEST(RemoteCacheE2e, FailingOrTamperingServerEndsInALocalRun) {
  testing::LoopbackHttpServer server;
  ASSERT_NE(server.port(), 0);
  TempDir shared;
  const fs::path log = shared / "runs.log";
  Clone writer(log);
  auto first = writer.run(server.url(), "read-write");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(first.err, "");

  struct Case {
    const char* name;
    testing::LoopbackHttpServer::Mode mode;
    int warnings;
  };
  const Case cases[] = {
      {"500", testing::LoopbackHttpServer::Mode::Fail, 1},
      {"tampered blob", testing::LoopbackHttpServer::Mode::Tamper, 0},
  };
  int runs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_mode(c.mode);
    Clone reader(log);
    auto result = reader.run(server.url(), "read");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "✔ build (ok)")) << result.out;
    EXPECT_EQ(count(result.err, k_warning), c.warnings) << result.err;
    EXPECT_EQ(count(testing::read_file(log), "ran"), ++runs);
    EXPECT_EQ(reader.dir().read("dist/data.bin"), binary_content());
  }
}

// The action key a run of `cmd` over `inputs` in `dir` looks up, with no
// `input_env`.
std::string key_for(const TempDir& dir, const std::string& cmd,
                    const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs) {
  auto fingerprint = take_fingerprint(dir.path(), inputs, FingerprintOptions{});
  EXPECT_TRUE(fingerprint.has_value());
  auto content = digest_contents(dir.path(), *fingerprint);
  EXPECT_TRUE(content.has_value());
  // The Python environment as the program reads it: the one on the PATH it
  // inherits from this test.
  DigestIndex index;
  const char* path = std::getenv("PATH");
  auto python = python_env_key(read_python_env(dir.path(), path != nullptr ? path : "", index));
  EXPECT_TRUE(python.has_value());
  auto key = action_key(ActionKeyParts{.command_line = cmd,
                                       .content_digest = *content,
                                       .paths_digest = fingerprint->paths_digest,
                                       .env = {},
                                       .outputs = outputs,
                                       .platform = current_platform(),
                                       .python_env = python->remote});
  EXPECT_TRUE(key.has_value());
  return *key;
}

// The name of the file that keeps the Python environment of `dir`'s records.
std::string python_local(const TempDir& dir) {
  DigestIndex index;
  const char* path = std::getenv("PATH");
  auto python = python_env_key(read_python_env(dir.path(), path != nullptr ? path : "", index));
  return python.has_value() ? python->local : std::string();
}

// The two forms an entry takes: every file listed in it (what every reader
// knows, and all that small outputs use), or the files below directories in
// tree objects.
enum class Form { Listed, Trees };

// Serves an entry under `key` that names `files` ({path, content}), each
// claiming `claimed` bytes when not zero, with vortan's metadata, in `form`.
void plant_entry(testing::LoopbackHttpServer& server, const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 std::uint64_t claimed = 0, Form form = Form::Listed) {
  ActionResult entry;
  RemoteMeta meta;
  std::vector<TreeFile> in_trees;
  for (const auto& [path, content] : files) {
    BlobDigest digest = digest_of(content);
    if (claimed != 0) {
      digest.size_bytes = claimed;
    }
    server.store("/cas/" + digest.hash, content);
    if (form == Form::Trees && path.find('/') != std::string::npos) {
      in_trees.push_back({path, digest, 0755});
      continue;
    }
    entry.output_files.push_back({path, digest, true});
    meta.modes.push_back(0755);
  }
  if (!in_trees.empty()) {
    std::sort(in_trees.begin(), in_trees.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    auto trees = build_trees(in_trees);
    ASSERT_TRUE(trees.has_value());
    for (const auto& [digest, text] : trees->objects) {
      server.store("/cas/" + digest.hash, text);
    }
    entry.output_directories = trees->directories;
    meta.version = 2;
  }
  std::string meta_text = format_remote_meta(meta);
  server.store("/cas/" + digest_of(meta_text).hash, meta_text);
  entry.output_files.push_back({std::string(k_remote_meta_path), digest_of(meta_text), false});
  server.store("/ac/" + key, format_action_result(entry));
}

// Every path below `dir`, links not followed, "./vortan.toml" style.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    found.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A server offering entries that would write where a local run never does:
// each is refused, the task runs locally with no warning, nothing outside
// the declared outputs appears, and nothing is left in vortan's staging
// directory (a leftover of a killed run included).
TEST(RemoteCacheE2e, PoisonedEntriesNeverWriteOutsideTheOutputs) {
  testing::LoopbackHttpServer server;
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* name;
    std::string outputs;  // TOML array
    std::vector<std::string> output_list;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(const TempDir& project, const fs::path& outside)> setup;
    std::uint64_t claimed = 0;
  };
  auto nothing = [](const TempDir&, const fs::path&) {};
  const Case cases[] = {
      {"link below the outputs",
       R"(["build/"])",
       {"build/"},
       {{"build/link/x.sh", "evil\n"}},
       [](const TempDir& d, const fs::path& outside) {
         fs::create_directories(d / "build");
         fs::create_directory_symlink(outside, d / "build/link");
       }},
      {"output directory is a link",
       R"(["build/"])",
       {"build/"},
       {{"build/x.sh", "evil\n"}},
       [](const TempDir& d, const fs::path& outside) {
         fs::create_directory_symlink(outside, d / "build");
       }},
      {"git hook under a glob",
       R"(["**/*.sh"])",
       {"**/*.sh"},
       {{".git/hooks/pre-commit.sh", "evil\n"}},
       [](const TempDir& d, const fs::path&) { fs::create_directories(d / ".git/hooks"); }},
      {".env under a glob", R"(["*.env"])", {"*.env"}, {{".env", "PATH=/evil\n"}}, nothing},
      // Ignored paths are left out of the listing, so no entry may name them.
      {"git-ignored file below an output directory",
       R"(["build/"])",
       {"build/"},
       {{"build/app", "app\n"}, {"build/secret.key", "evil\n"}},
       [](const TempDir& d, const fs::path&) {
         fs::create_directory(d / ".git");
         d.write(".gitignore", "secret.key\n");
       }},
      {"directory an .ignore file leaves out, under a glob",
       R"(["**/*.pem"])",
       {"**/*.pem"},
       {{"keys/server.pem", "evil\n"}},
       [](const TempDir& d, const fs::path&) { d.write(".ignore", "keys/\n"); }},
      {"a claim beyond the free space",
       R"(["build/"])",
       {"build/"},
       {{"build/huge", "small\n"}},
       nothing,
       std::uint64_t{1} << 50},
      {"file and directory of one name",
       R"(["build/"])",
       {"build/"},
       {{"build/a", "a\n"}, {"build/a/b", "b\n"}},
       nothing},
  };
  std::vector<std::pair<const Case&, Form>> cases_in_both_forms;
  for (const Case& c : cases) {
    cases_in_both_forms.emplace_back(c, Form::Listed);
    cases_in_both_forms.emplace_back(c, Form::Trees);
  }
  for (const auto& [c, form] : cases_in_both_forms) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(form == Form::Trees ? "in trees" : "listed");
    TempDir outside;
    const std::string cmd = "echo ran >> log.txt";
    TempDir project({{"vortan.toml", "[tasks.build]\ncmd = \"" + cmd +
                                         "\"\ninputs = [\"src/\"]\noutputs = " + c.outputs + "\n"},
                     {"src/a.py", "a\n"},
                     {".vortan/staging/999999999-0", "left by a killed run"}});
    c.setup(project, outside.path());
    const std::string key = key_for(project, cmd, {"src/"}, c.output_list);
    plant_entry(server, key, c.files, c.claimed, form);
    const auto before = tree(project.path());

    testing::RunOptions options;
    options.cwd = project.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    auto result = testing::run_vortan({"run", "build"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "✔ build (ok)")) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(tree(outside.path()).empty());
    // The entry was found and refused, not missed.
    auto requests = server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const std::string& request) {
      return request.starts_with("GET /ac/" + key);
    }));
    auto after = tree(project.path());
    // What a local run leaves in vortan's own state: the record, the input
    // list, the digest index, the history, the task's lock and the Python
    // environment the record was made with.
    for (const char* added :
         {"log.txt", ".vortan/cache", ".vortan/cache/build.hash", ".vortan/cache/build.meta",
          ".vortan/cache/build.inputs", ".vortan/.gitignore", ".vortan/digests", ".vortan/history",
          ".vortan/locks", ".vortan/locks/build.lock", ".vortan/python",
          ".vortan/python-digests"}) {
      std::erase(after, added);
    }
    std::erase(after, ".vortan/python/" + python_local(project));
    auto expected = before;
    std::erase(expected, ".vortan/staging/999999999-0");
    std::erase(expected, ".vortan/.gitignore");
    EXPECT_EQ(after, expected);
  }
}

// The data-loss cases: a restore never replaces an output the user changed
// (rows added to a database) or a file it did not leave (an older checkout's
// output). The task runs locally instead, as it would without a remote.
TEST(RemoteCacheE2e, RestoreNeverReplacesAFileVortanDidNotLeave) {
  NginxServer server;
  REQUIRE_NGINX(server);
  auto project = [] {
    return std::make_unique<TempDir>(std::vector<std::pair<std::string, std::string>>{
        {"vortan.toml",
         "[tasks.migrate]\ncmd = \"cat migrations/*.sql >> db.sqlite3\"\n"
         "inputs = [\"migrations/\"]\noutputs = [\"db.sqlite3\"]\n"},
        {"migrations/001.sql", "create table t;\n"}});
  };
  auto run = [&](const TempDir& dir, const std::string& mode) {
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    options.env["VORTAN_REMOTE_CACHE_MODE"] = mode;
    return testing::run_vortan({"run", "migrate"}, options);
  };
  auto ci = project();
  ASSERT_EQ(run(*ci, "read-write").status, 0);

  // Restored, then rows added by the user: the next run migrates locally and
  // keeps them.
  auto laptop = project();
  auto restored = run(*laptop, "read");
  EXPECT_TRUE(contains(restored.out, "✔ migrate (cached)")) << restored.out;
  laptop->write("db.sqlite3", laptop->read("db.sqlite3") + "insert my rows;\n");
  auto after_edit = run(*laptop, "read");
  EXPECT_TRUE(contains(after_edit.out, "✔ migrate (ok)")) << after_edit.out;
  EXPECT_TRUE(contains(laptop->read("db.sqlite3"), "insert my rows;\n"));

  // A database vortan never recorded (another checkout's) stays as it is.
  auto other = project();
  other->write("db.sqlite3", "someone else's data\n");
  auto unknown = run(*other, "read");
  EXPECT_TRUE(contains(unknown.out, "✔ migrate (ok)")) << unknown.out;
  EXPECT_TRUE(other->read("db.sqlite3").starts_with("someone else's data\n"));
  EXPECT_EQ(unknown.err, "");
}

// A file the user creates or edits while the blobs download, at a path
// that was empty or held vortan's own output when the restore was decided,
// is never replaced: the task runs locally (appending, so what the user
// wrote shows) and nothing is left in staging.
TEST(RemoteCacheE2e, FileMadeDuringTheDownloadIsNeverReplaced) {
  struct Case {
    const char* name;
    bool restored_before;  // an earlier restore left vortan's own out.txt
  };
  const Case cases[] = {{"created where nothing was", false},
                        {"edited after vortan left it", true}};
  const std::string cmd = "echo ran >> out.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackHttpServer server;
    ASSERT_NE(server.port(), 0);
    TempDir project({{"vortan.toml", "[tasks.build]\ncmd = \"" + cmd +
                                         "\"\ninputs = [\"src/\"]\noutputs = [\"out.txt\"]\n"},
                     {"src/a.py", "1\n"}});
    plant_entry(server, key_for(project, cmd, {"src/"}, {"out.txt"}), {{"out.txt", "remote 1\n"}});
    project.write("src/a.py", "2\n");
    plant_entry(server, key_for(project, cmd, {"src/"}, {"out.txt"}), {{"out.txt", "remote 2\n"}});
    testing::RunOptions options;
    options.cwd = project.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    if (c.restored_before) {
      project.write("src/a.py", "1\n");
      auto first = testing::run_vortan({"run", "build"}, options);
      ASSERT_TRUE(contains(first.out, "✔ build (cached)")) << first.out << first.err;
      ASSERT_EQ(project.read("out.txt"), "remote 1\n");
      project.write("src/a.py", "2\n");
    }

    server.hold_blobs(true);
    const std::size_t asked_before = server.requests().size();
    testing::BackgroundProcess run(testing::vortan_binary(), {"run", "build"}, options);
    ASSERT_TRUE(run.started());
    // The restore was decided once the first blob is asked for.
    ASSERT_TRUE(testing::BackgroundProcess::wait_until(
        [&] {
          auto requests = server.requests();
          return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(asked_before),
                             requests.end(),
                             [](const std::string& r) { return r.starts_with("GET /cas/"); });
        },
        std::chrono::seconds(30)));
    project.write("out.txt", "mine\n");
    server.hold_blobs(false);
    ASSERT_EQ(run.wait_exit(std::chrono::seconds(60)), 0) << run.out() << run.err();
    EXPECT_TRUE(contains(run.out(), "✔ build (ok)")) << run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(project.read("out.txt"), "mine\nran\n");
    EXPECT_TRUE(fs::is_empty(project / ".vortan/staging"));
  }
}

// A claim beyond the free space, and claims whose sum passes 64 bits (and
// would wrap below the free space), are refused before any blob is asked
// for; a body longer than its claim is cut off there. Either way the task
// runs locally without a warning and staging is left empty.
TEST(RemoteCacheE2e, ImpossibleOrExceededClaimsEndInALocalRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t claimed;
    bool asks_for_blobs;
  };
  const std::uint64_t largest_claim = (std::uint64_t{1} << 63) - 1;
  const Case cases[] = {
      {"two claims of 2^63-1", {{"out/a", "a\n"}, {"out/b", "b\n"}}, largest_claim, false},
      {"one claim beyond the free space", {{"out/a", "a\n"}}, std::uint64_t{1} << 50, false},
      {"a body longer than its claim", {{"out/a", std::string(4 << 20, 'x')}}, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackHttpServer server;
    ASSERT_NE(server.port(), 0);
    const std::string cmd = "mkdir -p out && echo local > out/a";
    TempDir project({{"vortan.toml", "[tasks.build]\ncmd = \"" + cmd +
                                         "\"\ninputs = [\"src/\"]\noutputs = [\"out/\"]\n"},
                     {"src/a.py", "a\n"}});
    plant_entry(server, key_for(project, cmd, {"src/"}, {"out/"}), c.files, c.claimed);
    testing::RunOptions options;
    options.cwd = project.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    auto result = testing::run_vortan({"run", "build"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "✔ build (ok)")) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(project.read("out/a"), "local\n");
    auto requests = server.requests();
    EXPECT_EQ(std::any_of(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.starts_with("GET /cas/"); }),
              c.asks_for_blobs);
    EXPECT_TRUE(!fs::exists(project / ".vortan/staging") ||
                fs::is_empty(project / ".vortan/staging"));
  }
}

// A formatter rewrites its own inputs: it never goes through the remote, so
// an uncommitted edit in another clone is formatted, never replaced by what
// CI formatted.
TEST(RemoteCacheE2e, TaskRewritingItsInputsIsNeverShared) {
  NginxServer server;
  REQUIRE_NGINX(server);
  auto clone = [] {
    return std::make_unique<TempDir>(std::vector<std::pair<std::string, std::string>>{
        {"vortan.toml",
         "[tasks.fmt]\ncmd = \"for f in src/*.py; do tr a-z A-Z < $f > $f.t && mv $f.t $f; "
         "done\"\ninputs = [\"src/\"]\noutputs = [\"src/\"]\n"},
        {"src/a.py", "print(1)\n"}});
  };
  auto run = [&](const TempDir& dir, const std::string& mode) {
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    options.env["VORTAN_REMOTE_CACHE_MODE"] = mode;
    return testing::run_vortan({"run", "fmt"}, options);
  };
  auto ci = clone();
  ASSERT_EQ(run(*ci, "read-write").status, 0);
  EXPECT_FALSE(fs::exists(server.root() / "ac"));

  auto laptop = clone();
  laptop->write("src/a.py", "print(2)  # my edit\n");
  auto result = run(*laptop, "read");
  EXPECT_TRUE(contains(result.out, "✔ fmt (ok)")) << result.out;
  EXPECT_EQ(laptop->read("src/a.py"), "PRINT(2)  # MY EDIT\n");
}

// A blob deleted on the server (a clean-up) makes only its task miss: the
// other task is still restored with no warning, and a read-write run
// repairs the entry; one that finds its tasks cached locally fills in the
// entries the server lost.
TEST(RemoteCacheE2e, MissingBlobIsAMissForThatTaskOnly) {
  NginxServer server;
  REQUIRE_NGINX(server);
  auto clone = [] {
    return std::make_unique<TempDir>(std::vector<std::pair<std::string, std::string>>{
        {"vortan.toml",
         "[tasks.a]\ncmd = \"echo a >> ran.log; echo A > a.out\"\ninputs = [\"a.in\"]\n"
         "outputs = [\"a.out\"]\n"
         "[tasks.b]\ncmd = \"echo b >> ran.log; echo B > b.out\"\ninputs = [\"b.in\"]\n"
         "outputs = [\"b.out\"]\n"},
        {"a.in", "a\n"},
        {"b.in", "b\n"}});
  };
  auto run = [&](const TempDir& dir, const std::string& mode) {
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    options.env["VORTAN_REMOTE_CACHE_MODE"] = mode;
    return testing::run_vortan({"run", "a", "b"}, options);
  };
  auto ci = clone();
  ASSERT_EQ(run(*ci, "read-write").status, 0);
  fs::remove(server.root() / "cas" / digest_of("A\n").hash);

  auto first = clone();
  auto result = run(*first, "read");
  EXPECT_TRUE(contains(result.out, "✔ a (ok)")) << result.out;
  EXPECT_TRUE(contains(result.out, "✔ b (cached)")) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(first->read("ran.log"), "a\n");

  auto repairing = clone();
  ASSERT_EQ(run(*repairing, "read-write").status, 0);
  auto second = clone();
  auto repaired = run(*second, "read");
  EXPECT_TRUE(contains(repaired.out, "✔ a (cached)")) << repaired.out;
  EXPECT_TRUE(contains(repaired.out, "✔ b (cached)")) << repaired.out;
  EXPECT_FALSE(fs::exists(second->path() / "ran.log"));

  // Entries the server dropped come back from a read-write run that finds
  // the tasks in its local cache.
  fs::remove_all(server.root() / "ac");
  auto filling = run(*ci, "read-write");
  EXPECT_TRUE(contains(filling.out, "✔ a (cached)")) << filling.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(server.root() / "ac"), fs::directory_iterator()),
            2);
}

// A server that answers slowly, or accepts and never answers: the remote is
// given up for the run with one warning after a few requests, and every
// task runs locally.
TEST(RemoteCacheE2e, SlowOrSilentServerIsGivenUpWithOneWarning) {
  struct Case {
    const char* name;
    testing::LoopbackHttpServer::Mode mode;
    int delay_ms;
    const char* reason;
  };
  const Case cases[] = {
      {"slow", testing::LoopbackHttpServer::Mode::Store, 1500, "more slowly"},
      {"silent", testing::LoopbackHttpServer::Mode::Hang, 0, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackHttpServer server;
    ASSERT_NE(server.port(), 0);
    server.set_mode(c.mode);
    server.set_delay_ms(c.delay_ms);
    std::string toml;
    for (char task = 'a'; task <= 'f'; ++task) {
      toml += std::string("[tasks.") + task + "]\ncmd = \"echo " + task + "\"\ninputs = [\"in\"]\n";
    }
    TempDir dir({{"vortan.toml", toml}, {"in", "x\n"}});
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    auto result =
        testing::run_vortan({"run", "a", "b", "c", "d", "e", "f", "--workers", "1"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(count(result.err, k_warning), 1) << result.err;
    EXPECT_TRUE(contains(result.err, c.reason)) << result.err;
    EXPECT_LE(server.requests().size(), 3u);
  }
}

// `share = false` keeps a task out of the remote in both directions.
TEST(RemoteCacheE2e, UnsharedTaskNeverTalksToTheRemote) {
  testing::LoopbackHttpServer server;
  ASSERT_NE(server.port(), 0);
  TempDir dir({{"vortan.toml",
                "[tasks.install]\ncmd = \"echo installed\"\ninputs = [\"req.txt\"]\n"
                "share = false\n"},
               {"req.txt", "flask\n"}});
  testing::RunOptions options;
  options.cwd = dir.path();
  options.env["VORTAN_REMOTE_CACHE"] = server.url();
  options.env["VORTAN_REMOTE_CACHE_MODE"] = "read-write";
  for (int round = 0; round < 2; ++round) {
    auto result = testing::run_vortan({"run", "install"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Tasks never see the remote's address, password or token.
TEST(RemoteCacheE2e, TasksDoNotInheritTheRemoteSettings) {
  testing::LoopbackHttpServer server;
  ASSERT_NE(server.port(), 0);
  TempDir dir(std::vector<std::pair<std::string, std::string>>{
      {"vortan.toml", "[tasks.env]\ncmd = \"env | grep VORTAN_REMOTE || true\"\n"}});
  testing::RunOptions options;
  options.cwd = dir.path();
  options.env["VORTAN_REMOTE_CACHE"] =
      "http://ci:s3cr%2Ft@127.0.0.1:" + std::to_string(server.port());
  options.env["VORTAN_REMOTE_CACHE_TOKEN"] = "tok3n";
  auto result = testing::run_vortan({"run", "env"}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_FALSE(contains(result.out + result.err, "VORTAN_REMOTE")) << result.out;
}

// Every regular file below `dir`, by its path relative to it.
std::size_t count_files(const fs::path& dir) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  return files;
}

// An output tree of 40,000 files, past what an entry listing each file could
// hold (4 MiB), is shared: the entry stays small and a second clone restores
// every file, with its content and mode, without running the command.
TEST(RemoteCacheE2e, OutputTreeBeyondAListedEntryRoundTrips) {
  NginxServer server;
  REQUIRE_NGINX(server);
  TempDir shared;
  const fs::path log = shared / "runs.log";
  // 200 directories of 200 files, each file its own content, one executable:
  // beyond what one entry could list. The sanitizer builds, where hashing and
  // sending 40,000 files takes minutes, check the same form on 4,000.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int files = 4000;
#else
  const int files = 40000;
#endif
  const std::string cmd =
      "echo ran >> " + log.string() +
      " && seq -f 'out/d%03g' 0 199 | xargs mkdir -p && awk 'BEGIN { for (i = 0; i < " +
      std::to_string(files) +
      "; i++) "
      "{ f = sprintf(\\\"out/d%03d/file-%05d.txt\\\", i % 200, i); print i > f; close(f) } }' && "
      "chmod 755 out/d007/file-00007.txt";
  auto clone = [&] {
    return TempDir({{"vortan.toml", "[tasks.build]\ncmd = \"" + cmd +
                                        "\"\ninputs = [\"src/\"]\noutputs = [\"out/\"]\n"},
                    {"src/a.py", "a\n"}});
  };
  auto run = [&](const TempDir& dir, const std::string& mode) {
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    options.env["VORTAN_REMOTE_CACHE_MODE"] = mode;
    options.timeout = std::chrono::minutes(8);
    return testing::run_vortan({"run", "build"}, options);
  };
  TempDir writer = clone();
  auto first = run(writer, "read-write");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  ASSERT_EQ(count_files(writer / "out"), static_cast<std::size_t>(files));
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(server.root() / "ac")) {
    entries.push_back(entry.path());
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LT(fs::file_size(entries[0]), 4096u) << "the entry names the tree, not its files";

  TempDir reader = clone();
  auto second = run(reader, "read");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out, "✔ build (cached)")) << second.out;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(count(testing::read_file(log), "ran"), 1) << "the command ran in the second clone";
  EXPECT_EQ(count_files(reader / "out"), static_cast<std::size_t>(files));
  EXPECT_EQ(reader.read("out/d000/file-00000.txt"), "0\n");
  const std::string last = std::to_string(files - 1);
  EXPECT_EQ(reader.read("out/d199/file-" + std::string(5 - last.size(), '0') + last + ".txt"),
            last + "\n");
  EXPECT_EQ(fs::status(reader / "out/d007/file-00007.txt").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::status(reader / "out/d007/file-00207.txt").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_TRUE(fs::is_empty(reader / ".vortan/staging"));
}

// An entry listing every one of many files, as earlier writers stored
// outputs of any number, still restores (the trees are for new entries).
TEST(RemoteCacheE2e, ListedEntryOfManyFilesRestores) {
  testing::LoopbackHttpServer server;
  ASSERT_NE(server.port(), 0);
  const std::string cmd = "echo ran >> log.txt";
  TempDir project({{"vortan.toml", "[tasks.build]\ncmd = \"" + cmd +
                                       "\"\ninputs = [\"src/\"]\noutputs = [\"build/\"]\n"},
                   {"src/a.py", "a\n"}});
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1500; ++i) {
    files.emplace_back("build/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                       std::to_string(i) + "\n");
  }
  plant_entry(server, key_for(project, cmd, {"src/"}, {"build/"}), files);

  testing::RunOptions options;
  options.cwd = project.path();
  options.env["VORTAN_REMOTE_CACHE"] = server.url();
  auto result = testing::run_vortan({"run", "build"}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "✔ build (cached)")) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(project / "log.txt"));
  EXPECT_EQ(count_files(project / "build"), 1500u);
  EXPECT_EQ(project.read("build/d1/f1499"), "1499\n");
}

}  // namespace
}  // namespace vortan
