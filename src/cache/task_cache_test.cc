#include "cache/task_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "cache/cache_record.h"
#include "cache/fingerprint.h"
#include "cache/input_list.h"
#include "cache/remote_transfer.h"
#include "testing/fake_remote_cache.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

namespace vortan {
namespace {

using testing::FakeRunner;
using testing::TempDir;

class TaskCache : public ::testing::Test {
 protected:
  TaskCache() : dir_({{"src/app.py", "print(1)\n"}, {"README.md", "readme"}}) {}

  Result<TaskResult> execute(const std::string& name, const TaskConfig& task,
                             const std::vector<std::string>& extra_args = {}) {
    return execute_task_in(dir_.path(), options_, name, task, extra_args, task.cmd, false, runner_);
  }

  std::filesystem::path cache_file(const std::string& name) const {
    return dir_.path() / ".vortan/cache" / cache_record_name(name);
  }

  // The content digest task `name`'s record vouches for; empty without one.
  std::string stored_digest(const std::string& name) const {
    auto stored = parse_cache_record(testing::read_file(cache_file(name)));
    return stored ? stored->content_digest : std::string();
  }

  std::optional<CacheRecord> record(const std::string& name) const {
    return parse_cache_record(
        testing::read_file(dir_.path() / ".vortan/cache" / cache_record_name(name)));
  }

  // Fingerprint as if an hour had passed since the files were written, so
  // that their metadata counts as settled.
  void pretend_files_are_old() {
    options_.now = std::chrono::system_clock::now() + std::chrono::hours(1);
  }

  static TaskConfig task_with_inputs(std::vector<std::string> inputs) {
    TaskConfig task;
    task.cmd = "lint-command";
    task.inputs = std::move(inputs);
    return task;
  }

  TempDir dir_;
  FakeRunner runner_;
  FingerprintOptions options_;
};

TEST_F(TaskCache, SecondRunIsCachedUntilAnInputChanges) {
  auto task = task_with_inputs({"src/"});
  auto first = execute("lint", task);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->cached);
  auto digest = compute_fingerprint(dir_.path(), {"src/"}, {});
  EXPECT_EQ(stored_digest("lint"), *digest);
  EXPECT_EQ(cache_file("lint").filename(), "lint.meta");

  auto second = execute("lint", task);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->cached);
  EXPECT_TRUE(second->success);
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(runner_.ran().size(), 1u);

  // A file outside the inputs changes nothing; one inside makes it run.
  dir_.write("README.md", "changed");
  EXPECT_TRUE(execute("lint", task)->cached);
  dir_.write("src/app.py", "print(2)\n");
  EXPECT_FALSE(execute("lint", task)->cached);
  EXPECT_EQ(runner_.ran().size(), 2u);
}

// The state directory carries its own .gitignore so that version control
// leaves it alone; one the user wrote is kept as it is.
TEST_F(TaskCache, StateDirectoryIsKeptOutOfVersionControl) {
  ASSERT_TRUE(execute("lint", task_with_inputs({"src/"})).has_value());
  EXPECT_EQ(testing::read_file(dir_.path() / ".vortan/.gitignore"), "*\n");

  dir_.write(".vortan/.gitignore", "# mine\n");
  std::filesystem::remove_all(dir_.path() / ".vortan/cache");
  ASSERT_TRUE(execute("lint", task_with_inputs({"src/"})).has_value());
  EXPECT_EQ(testing::read_file(dir_.path() / ".vortan/.gitignore"), "# mine\n");
  EXPECT_TRUE(std::filesystem::exists(cache_file("lint")));
}

TEST_F(TaskCache, NoInputsOrExtraArgumentsBypassTheCache) {
  auto no_inputs = task_with_inputs({});
  ASSERT_TRUE(execute("plain", no_inputs).has_value());
  ASSERT_TRUE(execute("plain", no_inputs).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".vortan"));

  // With extra arguments the stored fingerprint is neither used nor replaced.
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("release", task).has_value());
  dir_.write("src/app.py", "print(3)\n");
  std::string stored = testing::read_file(cache_file("release"));
  auto with_args = execute("release", task, {"v1.0.0"});
  ASSERT_TRUE(with_args.has_value());
  EXPECT_FALSE(with_args->cached);
  EXPECT_EQ(testing::read_file(cache_file("release")), stored);
  EXPECT_EQ(runner_.ran().size(), 4u);
}

// A record of the layout before the digest moved into it (version 3) costs
// one miss: the task runs and its record and cache file are written afresh.
TEST_F(TaskCache, RecordOfTheOldLayoutIsOneMiss) {
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("lint", task).has_value());
  std::string text = testing::read_file(cache_file("lint"));
  ASSERT_TRUE(text.starts_with("vortan-cache-record 4\n"));
  const std::string digest = stored_digest("lint");
  dir_.write(".vortan/cache/lint.meta", "vortan-cache-record 3" + text.substr(text.find('\n')));
  EXPECT_FALSE(execute("lint", task)->cached);
  EXPECT_EQ(stored_digest("lint"), digest);
  EXPECT_EQ(testing::read_file(dir_ / ".vortan/cache/lint.hash"), digest);
  EXPECT_TRUE(execute("lint", task)->cached);
  EXPECT_EQ(runner_.ran().size(), 2u);
}

// The task's cache file holds its digest alone, as 64 hex digits. Removing
// it, or leaving anything else in its place, makes the task run again even
// though the record is still there; the run writes it afresh.
TEST_F(TaskCache, CacheFileMustHoldExactlyTheDigest) {
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("lint", task).has_value());
  const std::filesystem::path hash = dir_ / ".vortan/cache/lint.hash";
  const std::string digest = testing::read_file(hash);
  ASSERT_EQ(digest, stored_digest("lint"));
  ASSERT_EQ(digest.size(), 64u);
  const std::vector<std::pair<std::string, std::function<void()>>> spoilers = {
      {"removed", [&] { std::filesystem::remove(hash); }},
      {"with a newline", [&] { dir_.write(".vortan/cache/lint.hash", digest + "\n"); }},
      {"cut short", [&] { dir_.write(".vortan/cache/lint.hash", digest.substr(1)); }},
      {"a link to the digest",
       [&] {
         dir_.write("elsewhere", digest);
         std::filesystem::remove(hash);
         std::filesystem::create_symlink(dir_ / "elsewhere", hash);
       }},
  };
  std::size_t runs = runner_.ran().size();
  for (const auto& [what, spoil] : spoilers) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(execute("lint", task)->cached);
    spoil();
    EXPECT_FALSE(execute("lint", task)->cached);
    EXPECT_EQ(runner_.ran().size(), runs += 1);
    EXPECT_FALSE(std::filesystem::is_symlink(hash));
    EXPECT_EQ(testing::read_file(hash), digest);
  }
}

TEST_F(TaskCache, FailedRunKeepsOldFingerprint) {
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("test", task).has_value());
  std::string good = testing::read_file(cache_file("test"));

  dir_.write("src/app.py", "broken");
  runner_.set_exit_code("lint-command", 3);
  auto failed = execute("test", task);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(testing::read_file(cache_file("test")), good);

  // Back to the last good state: cached again.
  dir_.write("src/app.py", "print(1)\n");
  EXPECT_TRUE(execute("test", task)->cached);

  // An accepted exit code is a success and stores the fingerprint.
  dir_.write("src/app.py", "broken");
  task.allow_exit_codes = {3};
  EXPECT_TRUE(execute("test", task)->success);
  EXPECT_TRUE(execute("test", task)->cached);
}

TEST_F(TaskCache, ErrorsStopTheTaskBeforeItsCommandRuns) {
  auto bad = execute("lint", task_with_inputs({"src/[ab"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "error parsing glob 'src/[ab': unclosed character class; missing ']'");
  EXPECT_TRUE(runner_.ran().empty());

  struct FailingRunner final : CommandRunner {
    Result<TaskResult> run(const std::string&, const std::vector<std::int32_t>&, bool) override {
      return make_error("Failed to spawn command: boom");
    }
  } failing;
  auto spawn =
      execute_task_in(dir_.path(), {}, "lint", task_with_inputs({"src/"}), {}, "x", false, failing);
  ASSERT_FALSE(spawn.has_value());
  EXPECT_EQ(spawn.error().message, "Failed to spawn command: boom");
  EXPECT_FALSE(std::filesystem::exists(cache_file("lint")));
}

// The record beside the digest names the command that succeeded: another
// command line (a changed `cmd`, variable or -k value) runs the task, and a
// digest without a record counts as a miss once.
TEST_F(TaskCache, ChangedCommandLineOrMissingRecordRunsTheTask) {
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("test", task).has_value());
  EXPECT_TRUE(execute("test", task)->cached);

  task.cmd = "pytest -k fast";
  EXPECT_FALSE(execute("test", task)->cached);
  EXPECT_TRUE(execute("test", task)->cached);
  task.cmd = "lint-command";
  EXPECT_FALSE(execute("test", task)->cached);

  std::filesystem::remove(dir_.path() / ".vortan/cache" / cache_record_name("test"));
  EXPECT_FALSE(execute("test", task)->cached);
  EXPECT_TRUE(execute("test", task)->cached);
  EXPECT_EQ(runner_.ran(), (std::vector<std::string>{"lint-command", "pytest -k fast",
                                                     "lint-command", "lint-command"}));
}

// A record that is truncated, corrupt or of another version is not used; the
// task runs and the record is written afresh.
TEST_F(TaskCache, UnusableRecordIsAMissNotAnError) {
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("lint", task).has_value());
  std::string good = format_cache_record(*record("lint"));
  const std::string broken[] = {
      good.substr(0, good.size() / 2),
      "vortan-cache-record 99" + good.substr(good.find('\n')),
      std::string("\0\xff garbage", 10),
      "",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    dir_.write(".vortan/cache/lint.meta", text);
    auto result = execute("lint", task);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(result->cached);
    EXPECT_TRUE(execute("lint", task)->cached);
  }
}

// "src/v1" holding "0" and an empty "src/v10" are told apart: each path is
// length-prefixed in the content digest, and the recorded list of paths and
// sizes differs too.
TEST_F(TaskCache, PathListTellsApartFilesTheContentDigestConfuses) {
  dir_.write("src/v1", "0");
  auto task = task_with_inputs({"src/v*"});
  ASSERT_TRUE(execute("check", task).has_value());
  EXPECT_TRUE(execute("check", task)->cached);
  std::string before = *compute_fingerprint(dir_.path(), {"src/v*"}, {});

  std::filesystem::remove(dir_ / "src/v1");
  dir_.write("src/v10", "");
  ASSERT_NE(*compute_fingerprint(dir_.path(), {"src/v*"}, {}), before);
  EXPECT_FALSE(execute("check", task)->cached);
}

// Metadata is recorded only once every file is at least the racy window
// older than the fingerprint; a file written just now leaves the record
// without it, and the next run reads contents.
TEST_F(TaskCache, RecentFilesLeaveNoStatDigest) {
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("lint", task).has_value());
  ASSERT_TRUE(record("lint").has_value());
  EXPECT_FALSE(record("lint")->stat_digest.has_value());

  // The next run, later, finds the same contents and records the metadata.
  pretend_files_are_old();
  EXPECT_TRUE(execute("lint", task)->cached);
  ASSERT_TRUE(record("lint").has_value());
  EXPECT_TRUE(record("lint")->stat_digest.has_value());

  // A file edited within the window of the next run is read, whatever its
  // times say.
  dir_.write("src/app.py", "print(9)\n");
  options_.now = std::chrono::system_clock::now();
  EXPECT_FALSE(execute("lint", task)->cached);
  EXPECT_FALSE(record("lint")->stat_digest.has_value());
}

// With settled metadata the stored digest is taken from the record without
// reading any file, and it equals what reading them gives.
TEST_F(TaskCache, UnchangedMetadataSkipsReadingTheFiles) {
  pretend_files_are_old();
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("lint", task).has_value());
  auto stored = record("lint");
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->stat_digest.has_value());
  EXPECT_EQ(stored->content_digest, *compute_fingerprint(dir_.path(), {"src/"}, {}));
  EXPECT_TRUE(execute("lint", task)->cached);

  // Proof that no file is read: a record vouching for a digest no content
  // gives is believed as long as the metadata matches.
  CacheRecord forged = *stored;
  forged.content_digest = std::string(64, '0');
  dir_.write(".vortan/cache/lint.meta", format_cache_record(forged));
  EXPECT_TRUE(execute("lint", task)->cached);
}

// Changes the metadata shortcut must still see, each against a fresh cache.
TEST_F(TaskCache, MetadataShortcutSeesEveryChange) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
  };
  const Case cases[] = {
      {"same size and mtime restored (only ctime tells)",
       [](const TempDir& dir) {
         auto mtime = std::filesystem::last_write_time(dir / "src/app.py");
         dir.write("src/app.py", "print(7)\n");
         std::filesystem::last_write_time(dir / "src/app.py", mtime);
       }},
      {"file added", [](const TempDir& dir) { dir.write("src/new.py", ""); }},
      {"file removed", [](const TempDir& dir) { std::filesystem::remove(dir / "src/b.py"); }},
      {"file renamed",
       [](const TempDir& dir) { std::filesystem::rename(dir / "src/b.py", dir / "src/c.py"); }},
  };
  auto task = task_with_inputs({"src/"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / ".vortan");
    std::filesystem::remove_all(dir_ / "src");
    dir_.write("src/app.py", "print(1)\n");
    dir_.write("src/b.py", "b");
    pretend_files_are_old();
    ASSERT_TRUE(execute("lint", task).has_value());
    ASSERT_TRUE(record("lint")->stat_digest.has_value());
    ASSERT_TRUE(execute("lint", task)->cached);

    c.change(dir_);
    pretend_files_are_old();
    EXPECT_FALSE(execute("lint", task)->cached);
  }
}

// Workers of two runs may store the same task at once: every write goes
// through its own temporary file, so the result is one whole digest and no
// temporary file is left behind.
TEST_F(TaskCache, ConcurrentStoresLeaveOneWholeDigest) {
  auto task = task_with_inputs({"src/"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::error_code ignored;
        std::filesystem::remove(cache_file("lint"), ignored);
        (void)execute("lint", task);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(execute("lint", task).has_value());
  EXPECT_EQ(stored_digest("lint"), *compute_fingerprint(dir_.path(), {"src/"}, {}));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / ".vortan/cache")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lint.hash", "lint.inputs", "lint.meta"}));
  EXPECT_EQ(testing::read_file(dir_ / ".vortan/cache/lint.hash"), stored_digest("lint"));
}

// Tasks of one run over the same files share one input list on disk; a
// later run that changes one task's list leaves the other's as it was.
TEST_F(TaskCache, TasksOverTheSameFilesShareOneInputList) {
  auto list_of = [&](const std::string& name) {
    return std::filesystem::path(dir_.path() / ".vortan/cache" / input_list_name(name));
  };
  auto run = [&](const std::vector<std::pair<std::string, TaskConfig>>& tasks) {
    RunFingerprints shared(dir_.path(), options_, {"src/", "README.md"});
    for (const auto& [name, task] : tasks) {
      ASSERT_TRUE(
          execute_task_in(dir_.path(), options_, name, task, {}, task.cmd, false, runner_, &shared)
              .has_value());
    }
  };
  const auto src = task_with_inputs({"src/"});
  const auto src_again = task_with_inputs({"./src"});
  const auto readme = task_with_inputs({"README.md"});
  run({{"check", src}, {"lint", src_again}, {"docs", readme}});
  EXPECT_TRUE(std::filesystem::equivalent(list_of("check"), list_of("lint")));
  EXPECT_FALSE(std::filesystem::equivalent(list_of("check"), list_of("docs")));
  auto files = load_input_list(dir_.path(), "lint");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1U);
  EXPECT_EQ(files->front().path, "src/app.py");
  EXPECT_EQ(files->front().digest, *sha256_hex("print(1)\n"));

  dir_.write("src/app.py", "print(2)\n");
  run({{"lint", src_again}});
  EXPECT_FALSE(std::filesystem::equivalent(list_of("check"), list_of("lint")));
  EXPECT_EQ(load_input_list(dir_.path(), "check")->front().digest, *sha256_hex("print(1)\n"));
  EXPECT_EQ(load_input_list(dir_.path(), "lint")->front().digest, *sha256_hex("print(2)\n"));
}

TEST_F(TaskCache, UnwritableCacheIsIgnored) {
  dir_.write(".vortan", "a file where the directory should be");
  auto task = task_with_inputs({"src/"});
  auto result = execute("lint", task);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success);
  EXPECT_FALSE(execute("lint", task)->cached);
}

TEST_F(TaskCache, TaskNamesBecomeSafeFileNames) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"lint", "lint.meta"},         {"test-unit_2.fast", "test-unit_2.fast.meta"},
      {"a/b", "a%2Fb.meta"},         {"../../x", "%2E.%2F..%2Fx.meta"},
      {".hidden", "%2Ehidden.meta"}, {"50% done", "50%25%20done.meta"},
      {"t\xC3\xBC", "t%C3%BC.meta"}, {"", ".meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_record_name(c.name), c.want);
  }

  // Odd names are cached like any other and stay inside the cache directory.
  auto task = task_with_inputs({"src/"});
  task.python_env = false;
  for (const char* name : {"a/b", "../../x", ".."}) {
    ASSERT_TRUE(execute(name, task).has_value());
    EXPECT_TRUE(execute(name, task)->cached) << name;
  }
  std::set<std::string> stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    stored.insert(std::filesystem::relative(entry.path(), dir_.path()).string());
  }
  EXPECT_EQ(stored, (std::set<std::string>{
                        "README.md", "src", "src/app.py", ".vortan", ".vortan/.gitignore",
                        ".vortan/cache", ".vortan/cache/a%2Fb.hash",
                        ".vortan/cache/%2E.%2F..%2Fx.hash", ".vortan/cache/%2E..hash",
                        ".vortan/cache/a%2Fb.meta", ".vortan/cache/%2E.%2F..%2Fx.meta",
                        ".vortan/cache/%2E..meta", ".vortan/cache/a%2Fb.inputs",
                        ".vortan/cache/%2E.%2F..%2Fx.inputs", ".vortan/cache/%2E..inputs"}));
}

// Names past the file system's 255-byte limit (300 ASCII bytes; 60 CJK
// characters, 180 bytes that escape to 540) are shortened deterministically
// and cached like any other.
TEST_F(TaskCache, LongNamesAreShortenedAndCached) {
  std::string cjk;
  for (int i = 0; i < 60; ++i) {
    cjk += "\xE6\xBC\xA2";  // 漢
  }
  const std::string ascii(300, 'a');
  auto task = task_with_inputs({"src/"});
  // Just under the limit, where the longest file beside the record (the
  // input list) would pass it.
  const std::string edge(250, 'e');
  ASSERT_TRUE(execute(edge, task).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / ".vortan/cache" / input_list_name(edge)));
  for (const std::string& name : {ascii, cjk}) {
    std::string file = cache_record_name(name);
    EXPECT_LE(file.size(), 255u);
    EXPECT_EQ(file, cache_record_name(name));
    EXPECT_NE(file, cache_record_name(name + "b"));
    EXPECT_TRUE(file.ends_with(".meta"));
    ASSERT_TRUE(execute(name, task).has_value());
    EXPECT_TRUE(execute(name, task)->cached) << file;
  }
  EXPECT_EQ(cache_record_name(ascii).substr(0, 180), std::string(180, 'a'));
  EXPECT_EQ(cache_record_name(cjk).substr(0, 9), "%E6%BC%A2");
  // A prefix never ends inside an escape.
  EXPECT_EQ(cache_record_name(cjk)[cache_record_name(cjk).find('-') - 3], '%');
}

// A runner whose commands write files: each command line's effect runs when
// it "runs", and every run is counted.
class WritingRunner final : public CommandRunner {
 public:
  std::map<std::string, std::function<void()>> effects;
  int runs = 0;

  Result<TaskResult> run(const std::string& command_line, const std::vector<std::int32_t>&,
                         bool) override {
    ++runs;
    if (auto effect = effects.find(command_line); effect != effects.end()) {
      effect->second();
    }
    TaskResult result;
    result.success = true;
    result.captured_stdout = "built\n";
    return result;
  }
};

std::filesystem::perms perms_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

// A project whose `build` task turns src/ into dist/app (executable) and
// dist/data.bin; tasks run with a given environment and, when a store is
// given, a remote cache.
class OutputsCache : public ::testing::Test {
 protected:
  OutputsCache() : dir_(sources()) {
    options_.now = std::chrono::system_clock::now() + std::chrono::hours(1);
    runner_.effects["build"] = [this] { build(dir_); };
    task_.cmd = "build";
    task_.inputs = {"src/"};
    task_.outputs = {"dist/"};
    task_.input_env = {"MODE"};
  }

  // The project's files before any build: a clone has the same.
  static std::vector<std::pair<std::string, std::string>> sources() {
    return {{"src/app.py", "print(1)\n"}};
  }

  static void build(const TempDir& dir) {
    std::filesystem::remove_all(dir / "dist");
    std::string source = dir.read("src/app.py");
    dir.write("dist/app", "#!/bin/sh\n# " + source);
    std::filesystem::permissions(dir / "dist/app", std::filesystem::perms(0755));
    dir.write("dist/data.bin", std::string("\0\xff\n", 3) + source);
    std::filesystem::permissions(dir / "dist/data.bin", std::filesystem::perms(0640));
  }

  Result<TaskResult> execute(const TempDir& dir, WritingRunner& runner,
                             RemoteConnection* remote = nullptr) {
    CacheContext context{.env = &env_, .remote = remote};
    return execute_task_in(dir.path(), options_, "build", task_, {}, task_.cmd, true, runner,
                           nullptr, context);
  }
  Result<TaskResult> execute(RemoteConnection* remote = nullptr) {
    return execute(dir_, runner_, remote);
  }

  std::shared_ptr<RemoteCacheSession> session(RemoteCacheSettings::Mode mode) {
    return std::make_shared<RemoteCacheSession>(
        RemoteCacheSettings{.url = "http://cache.test", .mode = mode, .token = ""},
        store_->opener());
  }

  TempDir dir_;
  WritingRunner runner_;
  FingerprintOptions options_;
  TaskConfig task_;
  platform::Env env_;
  std::shared_ptr<testing::FakeRemoteStore> store_ = std::make_shared<testing::FakeRemoteStore>();
};

// After a success the record lists every output with its size, mode and
// digest; a missing or changed output makes a task with unchanged inputs run
// again, which rewrites it.
TEST_F(OutputsCache, MissingOrChangedOutputRunsTheTaskAgain) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
  };
  const Case cases[] = {
      {"deleted", [](const TempDir& dir) { std::filesystem::remove(dir / "dist/app"); }},
      {"same size, other bytes",
       [](const TempDir& dir) {
         std::string data = dir.read("dist/data.bin");
         data[0] = 'x';
         dir.write("dist/data.bin", data);
       }},
      {"mode changed",
       [](const TempDir& dir) {
         std::filesystem::permissions(dir / "dist/app", std::filesystem::perms(0644));
       }},
      {"replaced by a directory",
       [](const TempDir& dir) {
         std::filesystem::remove(dir / "dist/app");
         std::filesystem::create_directory(dir / "dist/app");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "dist");
    std::filesystem::remove_all(dir_ / ".vortan");
    ASSERT_FALSE(execute()->cached);
    auto stored = parse_cache_record(testing::read_file(dir_ / ".vortan/cache/build.meta"));
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->outputs.size(), 2u);
    EXPECT_EQ(stored->outputs[0].path, "dist/app");
    EXPECT_EQ(stored->outputs[0].mode, 0755u);
    EXPECT_EQ(stored->outputs[1].path, "dist/data.bin");
    EXPECT_EQ(stored->outputs[1].size, 3u + 9u);
    EXPECT_EQ(stored->outputs[1].mode, 0640u);
    EXPECT_EQ(stored->outputs[1].sha256, *sha256_hex(dir_.read("dist/data.bin")));
    ASSERT_TRUE(execute()->cached);

    c.change(dir_);
    int before = runner_.runs;
    EXPECT_FALSE(execute()->cached);
    EXPECT_EQ(runner_.runs, before + 1);
    EXPECT_TRUE(execute()->cached);
  }
}

// A dependent that rewrote build's output after build ended (a seed writing
// the database): settling gives build's record and what the dependent saw
// the output as it is, so both are cached next time, whether the dependent's
// comparison or build's own. An output the dependent deleted is left for
// build to make again.
TEST_F(OutputsCache, SettlingTakesInWhatADependentLeft) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "rewritten");
    std::filesystem::remove_all(dir_ / "dist");
    std::filesystem::remove_all(dir_ / ".vortan");
    auto built = execute();
    ASSERT_TRUE(built.has_value());
    ASSERT_NE(built->outputs_left, nullptr);
    ASSERT_EQ(built->outputs_left->size(), 2u);
    TaskConfig seed = task_;
    seed.cmd = "seed";
    seed.outputs = {};
    seed.depends_on = {"build"};
    auto run_seed = [&](const std::shared_ptr<const OutputFiles>& left) {
      CacheContext context{.env = &env_,
                           .dependencies = {DependencyState{"build", true, false, left}}};
      return execute_task_in(dir_.path(), options_, "seed", seed, {}, seed.cmd, true, runner_,
                             nullptr, context);
    };
    ASSERT_FALSE(run_seed(built->outputs_left)->cached);
    if (deleted) {
      std::filesystem::remove(dir_ / "dist/data.bin");
    } else {
      dir_.write("dist/data.bin", "seeded\n");
    }
    settle_outputs(dir_.path(), options_,
                   {OutputsToSettle{"build", task_.inputs, built->outputs_left, {"seed"}}});
    auto again = execute();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->cached, !deleted);
    if (!deleted) {
      EXPECT_TRUE(run_seed(again->outputs_left)->cached);
      EXPECT_EQ(dir_.read("dist/data.bin"), "seeded\n");
    }
  }
}

// Outputs never enter the input fingerprint, and an output whose metadata has
// settled is vouched for by it without being read: proof is a forged digest
// that is believed while the metadata holds, and found out once it moves.
TEST_F(OutputsCache, SettledOutputsAreNotReadAgain) {
  ASSERT_FALSE(execute()->cached);
  ASSERT_TRUE(execute()->cached);
  auto record = parse_cache_record(testing::read_file(dir_ / ".vortan/cache/build.meta"));
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->outputs[1].stat.has_value());
  EXPECT_EQ(record->content_digest, *compute_fingerprint(dir_.path(), {"src/"}, {}));

  record->outputs[1].sha256 = std::string(64, '0');
  dir_.write(".vortan/cache/build.meta", format_cache_record(*record));
  EXPECT_TRUE(execute()->cached);

  dir_.write("dist/data.bin", dir_.read("dist/data.bin"));  // same bytes, new ctime
  EXPECT_FALSE(execute()->cached);
}

// The values of `input_env` variables are part of the key; unset and empty
// differ.
TEST_F(OutputsCache, ChangedInputEnvValueMisses) {
  const struct {
    std::optional<std::string> mode;
    bool cached;
  } steps[] = {
      {std::nullopt, false}, {std::nullopt, true}, {"", false},     {"", true},
      {"fast", false},       {"fast", true},       {"slow", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.mode.value_or("(unset)"));
    env_.erase("MODE");
    if (step.mode) {
      env_["MODE"] = *step.mode;
    }
    env_["OTHER"] = std::to_string(runner_.runs);  // not listed: no effect
    EXPECT_EQ(execute()->cached, step.cached);
  }
}

// One project in read-write mode runs and uploads; a clone of it in read
// mode gets the task cached without running it, with its outputs restored
// byte for byte and with their modes, and from then on hits locally.
TEST_F(OutputsCache, RemoteHitRestoresOutputsByteForByteWithModes) {
  RemoteConnection writer(session(RemoteCacheSettings::Mode::ReadWrite));
  auto first = execute(&writer);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->cached);
  EXPECT_FALSE(writer.take_warning().has_value());
  ASSERT_EQ(store_->actions().size(), 1u);

  TempDir clone(sources());
  WritingRunner clone_runner;
  RemoteConnection reader(session(RemoteCacheSettings::Mode::Read));
  auto restored = execute(clone, clone_runner, &reader);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(restored->cached);
  EXPECT_TRUE(restored->from_remote);
  EXPECT_EQ(clone_runner.runs, 0);
  EXPECT_FALSE(reader.take_warning().has_value());
  for (const char* file : {"dist/app", "dist/data.bin"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(clone.read(file), dir_.read(file));
    EXPECT_EQ(perms_of(clone / file), perms_of(dir_ / file));
  }
  // Nothing else was written into the project: no metadata, no temporary.
  std::set<std::string> dist;
  for (const auto& entry : std::filesystem::directory_iterator(clone / "dist")) {
    dist.insert(entry.path().filename().string());
  }
  EXPECT_EQ(dist, (std::set<std::string>{"app", "data.bin"}));
  EXPECT_FALSE(std::filesystem::exists(clone / ".vortan/remote-meta.json"));

  auto requests = store_->requests().size();
  EXPECT_TRUE(execute(clone, clone_runner, &reader)->cached);
  EXPECT_EQ(store_->requests().size(), requests);
  EXPECT_EQ(clone_runner.runs, 0);
}

// Read-write mode stores every blob the entry names before the entry; read
// mode never writes.
TEST_F(OutputsCache, ReadWriteUploadsBlobsBeforeTheActionAndReadNever) {
  RemoteConnection reader(session(RemoteCacheSettings::Mode::Read));
  ASSERT_FALSE(execute(&reader)->cached);
  for (const auto& request : store_->requests()) {
    EXPECT_FALSE(request.starts_with("put_")) << request;
  }

  std::filesystem::remove_all(dir_ / ".vortan");
  RemoteConnection writer(session(RemoteCacheSettings::Mode::ReadWrite));
  ASSERT_FALSE(execute(&writer)->cached);
  auto requests = store_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().starts_with("put_action "));
  auto actions = store_->actions();
  ASSERT_EQ(actions.size(), 1u);
  const ActionResult& entry = actions.begin()->second;
  std::vector<std::string> paths;
  for (const auto& file : entry.output_files) {
    paths.push_back(file.path);
    EXPECT_TRUE(store_->blob(file.digest.hash).has_value()) << file.path;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{".vortan/remote-meta.json", "dist/app", "dist/data.bin"}));
  EXPECT_TRUE(entry.output_files[1].is_executable);
  EXPECT_FALSE(entry.output_files[2].is_executable);
  ASSERT_TRUE(entry.stdout_digest.has_value());
  EXPECT_EQ(store_->blob(entry.stdout_digest->hash), "built\n");
  EXPECT_FALSE(entry.stderr_digest.has_value());
  auto meta = parse_remote_meta(*store_->blob(entry.output_files[0].digest.hash));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->modes, (std::vector<std::uint32_t>{0755, 0640}));
}

// Whatever goes wrong with the remote, the task runs locally and nothing is
// restored. A fault of the transport leaves the run's one warning and the
// remote is not asked again in that run; a fault of one entry or blob (or a
// file in the way) is a miss for that task alone, without a warning.
TEST_F(OutputsCache, BrokenRemoteRunsLocally) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeRemoteStore&, const ActionResult&)> spoil;
    const char* reason;  // the warning; null: an entry fault, no warning
  };
  const Case cases[] = {
      {"server down", [](auto& store, const auto&) { store.fail_everything("Connection refused"); },
       "Connection refused"},
      {"no connection", [](auto& store, const auto&) { store.fail_open("no transport"); },
       "no transport"},
      {"tampered blob",
       [](auto& store, const auto& entry) { store.tamper(entry.output_files[2].digest.hash); },
       nullptr},
      {"missing blob",
       [](auto& store, const auto& entry) { store.drop_blob(entry.output_files[1].digest.hash); },
       nullptr},
      {"no metadata",
       [](auto& store, const auto& entry) {
         ActionResult changed = entry;
         changed.output_files.erase(changed.output_files.begin());
         for (const auto& [key, value] : store.actions()) {
           store.put_entry(key, changed);
         }
       },
       nullptr},
      {"file outside the outputs",
       [](auto& store, const auto& entry) {
         ActionResult changed = entry;
         changed.output_files[2].path = "src/app.py";
         for (const auto& [key, value] : store.actions()) {
           store.put_entry(key, changed);
         }
       },
       nullptr},
      {"metadata of another version",
       [](auto& store, const auto& entry) {
         std::string other =
             R"({"format":"vortan-remote-meta","version":2,"duration_ns":0,"modes":[1,2]})";
         ActionResult changed = entry;
         changed.output_files[0].digest = BlobDigest{*sha256_hex(other), other.size()};
         store.put_blob(changed.output_files[0].digest.hash, other);
         for (const auto& [key, value] : store.actions()) {
           store.put_entry(key, changed);
         }
       },
       nullptr},
      {"a file vortan did not leave", [](auto&, const auto&) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<testing::FakeRemoteStore>();
    std::filesystem::remove_all(dir_ / ".vortan");
    {
      RemoteConnection writer(session(RemoteCacheSettings::Mode::ReadWrite));
      ASSERT_FALSE(execute(&writer)->cached);
    }
    ASSERT_EQ(store_->actions().size(), 1u);
    c.spoil(*store_, store_->actions().begin()->second);

    const bool in_the_way = std::string(c.name) == "a file vortan did not leave";
    TempDir clone(std::vector<std::pair<std::string, std::string>>{{"src/app.py", "print(1)\n"}});
    if (in_the_way) {
      clone.write("dist/data.bin", "mine");
    }
    WritingRunner clone_runner;
    clone_runner.effects["build"] = [] {};  // leaves dist/ as it is
    auto shared = session(RemoteCacheSettings::Mode::Read);
    RemoteConnection reader(shared);
    auto result = execute(clone, clone_runner, &reader);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(result->cached);
    EXPECT_EQ(clone_runner.runs, 1);
    auto warning = reader.take_warning();
    EXPECT_EQ(warning, c.reason == nullptr ? std::nullopt : std::optional<std::string>(c.reason));
    EXPECT_FALSE(std::filesystem::exists(clone / "dist/app"));
    if (in_the_way) {
      EXPECT_EQ(clone.read("dist/data.bin"), "mine");
    } else {
      EXPECT_FALSE(std::filesystem::exists(clone / "dist"));
    }
    EXPECT_TRUE(!std::filesystem::exists(clone / ".vortan/staging") ||
                std::filesystem::is_empty(clone / ".vortan/staging"));

    // After a transport fault the rest of the run does without the remote
    // and says nothing more; after an entry fault the remote is still asked.
    auto requests = store_->requests().size();
    RemoteConnection other_worker(shared);
    std::filesystem::remove_all(clone / ".vortan");
    EXPECT_FALSE(execute(clone, clone_runner, &other_worker)->cached);
    EXPECT_FALSE(other_worker.take_warning().has_value());
    EXPECT_FALSE(reader.take_warning().has_value());
    EXPECT_EQ(store_->requests().size() > requests, c.reason == nullptr);
  }
}

// A different `input_env` value is a different action: the remote misses
// and the task runs.
TEST_F(OutputsCache, ChangedInputEnvMissesRemotely) {
  env_["MODE"] = "fast";
  RemoteConnection writer(session(RemoteCacheSettings::Mode::ReadWrite));
  ASSERT_FALSE(execute(&writer)->cached);

  TempDir clone(sources());
  WritingRunner clone_runner;
  clone_runner.effects["build"] = [&clone] { build(clone); };
  RemoteConnection reader(session(RemoteCacheSettings::Mode::Read));
  env_["MODE"] = "slow";
  EXPECT_FALSE(execute(clone, clone_runner, &reader)->cached);
  EXPECT_EQ(clone_runner.runs, 1);
  env_["MODE"] = "fast";
  // Outputs vortan has no record of are never replaced: a fresh clone.
  std::filesystem::remove_all(clone / ".vortan");
  std::filesystem::remove_all(clone / "dist");
  auto hit = execute(clone, clone_runner, &reader);
  EXPECT_TRUE(hit->from_remote);
  EXPECT_FALSE(reader.take_warning().has_value());
}

}  // namespace
}  // namespace vortan
