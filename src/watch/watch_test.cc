#include "watch/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "config/load.h"
#include "testing/string_console.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Debouncer::Clock;
using platform::ChangeKind;
using platform::Recursion;
using platform::WatchError;
using platform::WatchEvent;
using platform::WatchMessage;

const std::string k_rerun = "🔄 Changes detected. Re-running affected tasks...";
const std::string k_reload = "⚙️ Configuration change detected. Reloading...";
const std::string k_reloaded = "Config reloaded successfully.";
const std::string k_still_watching = "ℹ Watching for changes... (Ctrl-C to stop)";

// A change source played from a script on a clock of its own: each message
// is due at an offset from the start, waiting for one moves the clock, and
// once the script is spent and two quiet seconds have passed the source
// closes, which ends the loop.
class FakeChangeSource final : public ChangeSource {
 public:
  Clock::time_point now() const { return now_; }
  Clock::duration elapsed() const { return now_ - start_; }

  // Messages are scripted in the order they are due; one due before the
  // clock (sent from inside a run, say) comes at the next receive.
  void send(Clock::duration due, WatchMessage message) {
    script_.push_back({start_ + due, std::move(message)});
  }
  void change(Clock::duration due, std::vector<fs::path> paths,
              ChangeKind kind = ChangeKind::Modify) {
    send(due, WatchEvent{.kind = kind, .paths = std::move(paths)});
  }
  // Moves the clock on, as a run takes time.
  void pass(Clock::duration time) { now_ += time; }

  void fail_to_watch(const std::string& path) { refused_ = path; }
  const std::vector<std::string>& watched() const { return watched_; }

  Status add(const fs::path& path, Recursion recursion) override {
    if (path == refused_) {
      return make_error("Failed to watch " + path.string());
    }
    watched_.push_back(path.string() + (recursion == Recursion::Recursive ? " (recursive)" : ""));
    return ok();
  }

  std::optional<WatchMessage> receive_for(std::chrono::milliseconds timeout) override {
    if (!script_.empty() && script_.front().due <= now_ + timeout) {
      now_ = std::max(now_, script_.front().due);
      WatchMessage message = std::move(script_.front().message);
      script_.pop_front();
      last_ = now_;
      return message;
    }
    now_ += timeout;
    return std::nullopt;
  }

  bool closed() const override { return script_.empty() && now_ - last_ >= 2s; }

 private:
  struct Step {
    Clock::time_point due;
    WatchMessage message;
  };
  Clock::time_point start_ = Clock::time_point{} + 1h;
  Clock::time_point now_ = start_;
  Clock::time_point last_ = start_;
  std::deque<Step> script_;
  std::string refused_;
  std::vector<std::string> watched_;
};

// One run the loop asked for: when, and which tasks.
struct BatchRun {
  Clock::duration at;
  std::vector<std::string> tasks;
  bool operator==(const BatchRun&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BatchRun& run) {
  out << std::chrono::duration_cast<std::chrono::milliseconds>(run.at).count() << "ms:";
  for (const auto& task : run.tasks) {
    out << " " << task;
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// A project in a temporary directory, entered as the program enters it, with
// tasks lint (src/), docs (docs/), test (tests/) and all (.).
class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    dir_.write("vortan.toml", k_config);
    dir_.write("src/app.py", "");
    dir_.write("docs/index.md", "");
    dir_.write("tests/test_app.py", "");
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(saved_); }

  static constexpr const char* k_config =
      "[tasks.lint]\ncmd = \"true\"\ninputs = [\"src/\"]\n\n"
      "[tasks.docs]\ncmd = \"true\"\ninputs = [\"docs/\"]\n\n"
      "[tasks.test]\ncmd = \"true\"\ninputs = [\"tests/\"]\n\n"
      "[tasks.all]\ncmd = \"true\"\ninputs = [\".\"]\n";

  fs::path at(const std::string& relative) const { return dir_ / relative; }

  // Watches `tasks` until the source closes; each run is recorded and answers
  // with the next scripted status (0 once the script is spent).
  Status watch(const std::vector<std::string>& tasks) {
    ConfigLocation location{
        .root = dir_.path(),
        .source = {.kind = ConfigSource::Kind::Standalone, .path = dir_ / "vortan.toml"}};
    auto config = load_config_with_user_file(location.source, std::nullopt);
    EXPECT_TRUE(config.has_value());
    WatchSeams seams{
        .source = source_,
        .run = [this](const std::vector<std::string>& batch) -> Result<int> {
          runs_.push_back({source_.elapsed(), batch});
          if (during_run_) {
            during_run_();
          }
          if (statuses_.empty()) {
            return 0;
          }
          Result<int> status = std::move(statuses_.front());
          statuses_.pop_front();
          return status;
        },
        .console = console_,
        .report_error = [this](const Error& error) { reported_.push_back(error.message); },
        .now = [this] { return source_.now(); },
    };
    RunRequest request;
    request.tasks = tasks;
    return watch_project(Project{location, std::move(config).value()}, request, env_, seams);
  }

  testing::TempDir dir_;
  fs::path saved_;
  FakeChangeSource source_;
  testing::StringConsole console_;
  platform::Env env_;
  std::vector<BatchRun> runs_;
  std::deque<Result<int>> statuses_;
  std::vector<std::string> reported_;
  std::function<void()> during_run_;
};

// Saves closer together than the quiet period, to two requested tasks' inputs
// and one unrequested task's, make one batch: the affected requested task
// runs once, 300 to 400 ms after the last save. A later save is a new batch.
TEST_F(WatchLoopTest, BatchRunsOnlyAffectedTasksOnceAfterTheQuietPeriod) {
  source_.change(0ms, {at("src/app.py")});
  source_.change(150ms, {at("tests/test_app.py")});
  source_.change(250ms, {at("src/app.py"), at("src/new.py")}, ChangeKind::Create);
  source_.change(450ms, {at("src/app.py")});
  source_.change(2000ms, {at("docs/index.md")}, ChangeKind::Remove);

  ASSERT_TRUE(watch({"lint", "docs"}).has_value());
  ASSERT_EQ(runs_.size(), 3u) << ::testing::PrintToString(runs_);
  EXPECT_EQ(runs_[0], (BatchRun{0ms, {"lint", "docs"}}));
  EXPECT_EQ(runs_[1].tasks, std::vector<std::string>{"lint"});
  EXPECT_GE(runs_[1].at, 450ms + 300ms);
  EXPECT_LE(runs_[1].at, 450ms + 400ms);
  EXPECT_EQ(runs_[2].tasks, std::vector<std::string>{"docs"});
  EXPECT_EQ(count(console_.out_text(), k_rerun), 2u);
  EXPECT_EQ(count(console_.out_text(), k_still_watching), 3u);
  EXPECT_EQ(source_.watched(), (std::vector<std::string>{".", "vortan.toml", "src/ (recursive)",
                                                         "docs/ (recursive)"}));
}

// Changes a run makes (a formatter rewriting files) wait until it returns and
// then form a batch of their own.
TEST_F(WatchLoopTest, ChangesDuringARunAreHandledAfterIt) {
  source_.change(0ms, {at("src/app.py")});
  during_run_ = [this] {
    if (runs_.size() == 2) {
      source_.change(source_.elapsed(), {at("src/app.py")});
    }
    source_.pass(1s);
  };
  ASSERT_TRUE(watch({"lint"}).has_value());
  ASSERT_EQ(runs_.size(), 3u) << ::testing::PrintToString(runs_);
  EXPECT_GE(runs_[2].at, runs_[1].at + 1s + 300ms);
}

TEST_F(WatchLoopTest, ChangesThatConcernNoRequestedTaskRunNothing) {
  struct Case {
    std::string name;
    std::string task;
    std::vector<fs::path> paths;
    ChangeKind kind;
  };
  const std::vector<Case> cases = {
      {"the runner's own state directory",
       "all",
       {at(".vortan/cache.json"), at(".vortan")},
       ChangeKind::Modify},
      {"outside the project",
       "all",
       {"/elsewhere/src/app.py", dir_.path().string() + "2/src/a.py"},
       ChangeKind::Modify},
      {"an unrequested task's input", "lint", {at("tests/test_app.py")}, ChangeKind::Modify},
      {"not a change to the contents", "all", {at("src/app.py")}, ChangeKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = FakeChangeSource();
    runs_.clear();
    source_.change(0ms, c.paths, c.kind);
    ASSERT_TRUE(watch({c.task}).has_value());
    EXPECT_EQ(runs_, (std::vector<BatchRun>{{0ms, {c.task}}}));
  }
}

// A task's dependencies' inputs are watched with its own, and a change to
// one runs the requested task again (its run runs the dependency first).
TEST_F(WatchLoopTest, ChangeToADependencysInputRunsTheTaskThatNeedsIt) {
  dir_.write("vortan.toml",
             std::string(k_config) +
                 "\n[tasks.serve]\ncmd = \"true\"\ndepends_on = [\"test\", \"lint\"]\n");
  source_.change(0ms, {at("src/app.py")});
  source_.change(1s, {at("docs/index.md")});
  ASSERT_TRUE(watch({"serve"}).has_value());
  EXPECT_EQ(runs_, (std::vector<BatchRun>{{0ms, {"serve"}}, {runs_.at(1).at, {"serve"}}}));
  EXPECT_EQ(source_.watched(), (std::vector<std::string>{".", "vortan.toml", "src/ (recursive)",
                                                         "tests/ (recursive)"}));
}

// Lost changes (the queue overflowed) may have touched anything: every
// requested task runs again, even with no path to go by.
TEST_F(WatchLoopTest, OverflowReRunsEveryRequestedTask) {
  source_.send(0ms, WatchEvent{.kind = ChangeKind::Overflow, .paths = {}});
  ASSERT_TRUE(watch({"lint", "docs"}).has_value());
  ASSERT_EQ(runs_.size(), 2u) << ::testing::PrintToString(runs_);
  EXPECT_EQ(runs_[1].tasks, (std::vector<std::string>{"lint", "docs"}));
}

// A saved configuration is loaded again: its new inputs are watched and
// count from the next batch on.
TEST_F(WatchLoopTest, ConfigChangeReloadsAndWatchesTheNewInputs) {
  dir_.write("lib/util.py", "");
  std::string config = k_config;
  config.replace(config.find("[\"src/\"]"), 8, "[\"src/\", \"lib/\"]");
  dir_.write("vortan.toml", config);
  source_.change(0ms, {at("vortan.toml")});
  source_.change(1000ms, {at("lib/util.py")});

  ASSERT_TRUE(watch({"lint"}).has_value());
  EXPECT_EQ(runs_.size(), 2u);
  ASSERT_EQ(runs_.back().tasks, std::vector<std::string>{"lint"});
  const std::string out = console_.out_text();
  EXPECT_NE(out.find("\n" + k_reload + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(k_reloaded + "\n" + k_still_watching), std::string::npos) << out;
  EXPECT_NE(std::find(source_.watched().begin(), source_.watched().end(), "lib/ (recursive)"),
            source_.watched().end());
  EXPECT_TRUE(reported_.empty());
}

// A configuration that no longer loads is reported once; the previous one
// stays in force and watching goes on.
TEST_F(WatchLoopTest, BrokenConfigIsReportedOnceAndThePreviousOneStays) {
  source_.change(0ms, {at("vortan.toml")});
  source_.change(100ms, {at("vortan.toml")});
  source_.change(1000ms, {at("src/app.py")});
  // Broken while the first run goes on, after watching started.
  during_run_ = [this] {
    if (runs_.size() == 1) {
      dir_.write("vortan.toml", "[tasks.lint\ncmd = \"true\"\n");
    }
  };

  ASSERT_TRUE(watch({"lint"}).has_value());
  EXPECT_EQ(reported_.size(), 1u);
  EXPECT_EQ(count(console_.out_text(), k_reload), 1u);
  EXPECT_EQ(count(console_.out_text(), k_reloaded), 0u);
  EXPECT_EQ(runs_.size(), 2u);
}

// A run that fails, or returns an error, ends that run only; watcher errors
// are shown and watching goes on.
TEST_F(WatchLoopTest, FailuresKeepWatching) {
  statuses_.emplace_back(1);  // the first run: a task fails
  statuses_.emplace_back(make_error("Task 'lint' not found"));
  source_.change(0ms, {at("src/app.py")});
  source_.send(500ms, WatchError{"event queue overflowed; some changes were lost"});
  source_.change(1000ms, {at("src/app.py")});

  ASSERT_TRUE(watch({"lint"}).has_value());
  EXPECT_EQ(runs_.size(), 3u);
  EXPECT_EQ(count(console_.out_text(), k_still_watching), 3u);
  EXPECT_EQ(console_.err_text(), "Watch error: event queue overflowed; some changes were lost\n");
  EXPECT_EQ(console_.out_text().find("not found"), std::string::npos);
}

TEST_F(WatchLoopTest, WatchThatCannotBeAddedAtStartIsAnErrorAndNothingRuns) {
  source_.fail_to_watch("docs/");
  auto status = watch({"lint", "docs"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "Failed to watch docs/");
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(console_.out_text(), "");
}

}  // namespace
}  // namespace vortan
