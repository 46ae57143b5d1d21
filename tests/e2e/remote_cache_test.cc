// The remote cache against real servers: the client alone, then whole runs
// of two clones of one project sharing nginx on a loopback port (the quick
// self-hosted setup the README shows), and runs against a loopback server
// that fails in the ways real ones do.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "cache/remote_cache.h"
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

#define REQUIRE_NGINX(server)             \
  do {                                    \
    if ((server).missing()) {             \
      GTEST_SKIP() << (server).problem(); \
    }                                     \
    ASSERT_EQ((server).problem(), "");    \
  } while (false)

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

// A server answering 500 and one serving a tampered blob: one warning each
// run, the task runs locally, and no corrupt file is ever restored.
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
    const char* reason;
  };
  const Case cases[] = {
      {"500", testing::LoopbackHttpServer::Mode::Fail, "500"},
      {"tampered blob", testing::LoopbackHttpServer::Mode::Tamper, "does not match"},
  };
  int runs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_mode(c.mode);
    Clone reader(log);
    auto result = reader.run(server.url(), "read");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "✔ build (ok)")) << result.out;
    EXPECT_EQ(count(result.err, k_warning), 1) << result.err;
    EXPECT_TRUE(contains(result.err, c.reason)) << result.err;
    EXPECT_EQ(count(testing::read_file(log), "ran"), ++runs);
    EXPECT_EQ(reader.dir().read("dist/data.bin"), binary_content());
  }
}

}  // namespace
}  // namespace vortan
