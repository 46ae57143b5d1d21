#include "cache/task_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "cache/fingerprint.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::FakeRunner;
using testing::TempDir;

class TaskCache : public ::testing::Test {
 protected:
  TaskCache() : dir_({{"src/app.py", "print(1)\n"}, {"README.md", "readme"}}) {}

  Result<TaskResult> execute(const std::string& name, const TaskConfig& task,
                             const std::vector<std::string>& extra_args = {}) {
    return execute_task_in(dir_.path(), {}, name, task, extra_args, task.cmd, false, runner_);
  }

  std::filesystem::path cache_file(const std::string& name) const {
    return dir_.path() / ".vortan/cache" / cache_file_name(name);
  }

  static TaskConfig task_with_inputs(std::vector<std::string> inputs) {
    TaskConfig task;
    task.cmd = "lint-command";
    task.inputs = std::move(inputs);
    return task;
  }

  TempDir dir_;
  FakeRunner runner_;
};

TEST_F(TaskCache, SecondRunIsCachedUntilAnInputChanges) {
  auto task = task_with_inputs({"src/"});
  auto first = execute("lint", task);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->cached);
  auto digest = compute_fingerprint(dir_.path(), {"src/"}, {});
  EXPECT_EQ(testing::read_file(cache_file("lint")), *digest);
  EXPECT_EQ(cache_file("lint").filename(), "lint.hash");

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

TEST_F(TaskCache, CacheFileMustHoldExactlyTheDigest) {
  auto task = task_with_inputs({"src/"});
  ASSERT_TRUE(execute("lint", task).has_value());
  std::string digest = testing::read_file(cache_file("lint"));
  dir_.write(".vortan/cache/lint.hash", digest + "\n");
  EXPECT_FALSE(execute("lint", task)->cached);
  EXPECT_EQ(testing::read_file(cache_file("lint")), digest);
  EXPECT_TRUE(execute("lint", task)->cached);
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
  EXPECT_EQ(testing::read_file(cache_file("lint")),
            *compute_fingerprint(dir_.path(), {"src/"}, {}));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / ".vortan/cache")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"lint.hash"});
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
      {"lint", "lint.hash"},         {"test-unit_2.fast", "test-unit_2.fast.hash"},
      {"a/b", "a%2Fb.hash"},         {"../../x", "%2E.%2F..%2Fx.hash"},
      {".hidden", "%2Ehidden.hash"}, {"50% done", "50%25%20done.hash"},
      {"t\xC3\xBC", "t%C3%BC.hash"}, {"", ".hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_file_name(c.name), c.want);
  }

  // Odd names are cached like any other and stay inside the cache directory.
  auto task = task_with_inputs({"src/"});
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
                        ".vortan/cache/%2E.%2F..%2Fx.hash", ".vortan/cache/%2E..hash"}));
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
  for (const std::string& name : {ascii, cjk}) {
    std::string file = cache_file_name(name);
    EXPECT_LE(file.size(), 255u);
    EXPECT_EQ(file, cache_file_name(name));
    EXPECT_NE(file, cache_file_name(name + "b"));
    EXPECT_TRUE(file.ends_with(".hash"));
    ASSERT_TRUE(execute(name, task).has_value());
    EXPECT_TRUE(execute(name, task)->cached) << file;
  }
  EXPECT_EQ(cache_file_name(ascii).substr(0, 180), std::string(180, 'a'));
  EXPECT_EQ(cache_file_name(cjk).substr(0, 9), "%E6%BC%A2");
  // A prefix never ends inside an escape.
  EXPECT_EQ(cache_file_name(cjk)[cache_file_name(cjk).find('-') - 3], '%');
}

}  // namespace
}  // namespace vortan
