/*
 * Drives `execute_plan` from end to end with fake command runners, a console that keeps its text
 * and a display that logs its calls, then checks run order, counters, exit codes and printed
 * output. The fixture builds a config in which a task's command is its own name, so the runner's
 * record can be compared directly with the expected order. Tests that need another setting build
 * `ExecutionSettings` themselves, and those that need to observe concurrency or return an error
 * bring their own runner. Workers run on detached threads, so fixture tests end by waiting for the
 * live thread count to reach zero. The last test drives the worker pool's queue without the
 * scheduler.
 */
#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "testing/fake_runner.h"
#include "testing/string_console.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::StringConsole;

// Records every call the scheduler makes on the progress display, and what
// the console held when the bar was cleared.
class RecordingDisplay final : public ProgressDisplay {
 public:
  explicit RecordingDisplay(StringConsole& console) : console_(console) {}
  void set_message(std::string message) override {
    std::lock_guard lock(mutex_);
    events_.push_back("message: " + message);
  }
  void advance() override {
    std::lock_guard lock(mutex_);
    events_.emplace_back("advance");
  }
  // `action` runs with the lock held, so it must not call back into this display: the mutex is not
  // recursive and the thread would block on itself.
  void suspend(const std::function<void()>& action) override {
    // Reports are printed inside; the lock is the display's own, as in the
    // real one, so workers wait while a report is printed.
    std::lock_guard lock(mutex_);
    events_.emplace_back("suspend");
    action();
  }
  // The console text is copied at this moment, so a test can tell what was printed before the bar
  // went away from what came after.
  void finish_and_clear() override {
    std::lock_guard lock(mutex_);
    events_.emplace_back("finish");
    output_at_finish_ = console_.out_text();
  }
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string output_at_finish() const {
    std::lock_guard lock(mutex_);
    return output_at_finish_;
  }

 private:
  // Held by reference, so the console must outlive the display.
  StringConsole& console_;
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string output_at_finish_;
};

// Waits (boundedly) until no worker thread of any run is left; workers end
// shortly after their run returns.
bool workers_all_stopped() {
  // At most 1000 sleeps of 10 ms, about ten seconds, so a stuck worker fails the test instead of
  // hanging it.
  for (int i = 0; i < 1000 && live_worker_threads() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The count is read again, because the loop also ends when its tries run out; in that case this
  // returns false.
  return live_worker_threads() == 0;
}

ExecutionSettings two_workers() {
  ExecutionSettings settings;
  settings.workers = 2;
  return settings;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Each task's command is its own name, so the runner's record is the order
  // in which tasks ran.
  void add_task(const std::string& name, std::vector<std::string> depends_on = {},
                bool ignore_errors = false) {
    // Creates the entry, or reuses one of the same name: a second call overwrites the three fields
    // set here and keeps the others. Tests use the same lookup afterwards to change a task, as
    // with `interactive`.
    TaskConfig& task = config_.tasks[name];
    task.cmd = name;
    task.depends_on = std::move(depends_on);
    task.ignore_errors = ignore_errors;
  }

  // One worker by default, so that tests comparing the order of independent tasks get a fixed
  // answer. `spawn` lets a test make thread creation fail.
  Result<RunOutcome> run(const std::vector<std::string>& plan, std::uint64_t workers = 1,
                         ThreadSpawner spawn = spawn_detached_thread) {
    ExecutionSettings settings;
    settings.workers = workers;
    settings.spawn = std::move(spawn);
    return execute_plan(config_, plan, settings, runner_, console_, display_);
  }

  // Runs while the fixture's members still exist, so a worker that outlives its run is reported
  // against the test that started it.
  void TearDown() override { EXPECT_TRUE(workers_all_stopped()); }

  Config config_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  StringConsole console_;
  // Must stay declared after `console_`: members are initialised in declaration order, and the
  // display takes a reference to the console.
  std::shared_ptr<RecordingDisplay> display_ = std::make_shared<RecordingDisplay>(console_);
};

TEST_F(SchedulerTest, RunsReadyTasksInPlanOrderAndReleasesDependents) {
  add_task("a");
  add_task("b");
  add_task("c", {"a", "b"});
  add_task("d");
  auto outcome = run({"a", "b", "c", "d"});
  // An assertion, not an expectation: it leaves the test on an error, before the lines below
  // dereference the outcome.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // c becomes ready only after b, and joins the queue behind d.
  EXPECT_EQ(runner_->ran(), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(outcome->stats.succeeded, 4u);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->stats.durations.size(), 4u);
}

// `vortan run test -- -k "login and not slow"`: the words reach `test` as
// two shell words and leave its dependency alone.
TEST_F(SchedulerTest, ExtraArgumentsReachOnlyTheRequestedTasks) {
  add_task("lint");
  add_task("test", {"lint"});
  ExecutionSettings settings;
  // The first list holds the words, the second the tasks that get them. `lint` is only in the plan
  // as a dependency, so its command stays bare, while the word with spaces comes out in single
  // quotes to remain one shell word.
  settings.extra_args = {{"-k", "login and not slow"}, {"test"}};
  auto outcome = execute_plan(config_, {"lint", "test"}, settings, runner_, console_, display_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(runner_->ran(), (std::vector<std::string>{"lint", "test -k 'login and not slow'"}));
}

// `b` names `a` twice. If both mentions were counted but only one released, `b` would wait
// forever; the record also shows that the double release does not run `b` twice.
TEST_F(SchedulerTest, DuplicateDependencyIsCountedAndReleasedTwice) {
  add_task("a");
  add_task("b", {"a", "a"});
  add_task("c", {"b"});
  auto outcome = run({"a", "b", "c"}, 2);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(runner_->ran(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SchedulerTest, FailureStopsTheRunAndLeavesDependentsUnstarted) {
  add_task("lint");
  add_task("test", {"lint"});
  runner_->set_exit_code("lint", 3);
  auto outcome = run({"lint", "test"}, 2);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(runner_->ran(), (std::vector<std::string>{"lint"}));
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_EQ(outcome->stats.failed, 1u);
  EXPECT_EQ(outcome->stats.succeeded, 0u);
  EXPECT_NE(console_.out_text().find("✗ lint (exit code 3)\n"), std::string::npos);
  EXPECT_NE(console_.out_text().find("Summary:"), std::string::npos);
}

// Keep-going: every task that does not depend on a failure runs, the
// failure's dependents (direct or not) are reported as not run, and the exit
// code is the first failure's.
TEST_F(SchedulerTest, KeepGoingRunsAllButTheDependentsOfAFailure) {
  add_task("lint");
  add_task("types");
  add_task("test");
  add_task("build", {"lint"});
  add_task("deploy", {"build", "test"});
  // Two different codes show which one wins. With the default single worker `lint` runs before
  // `types`, so the run's exit code must be 3, not 4.
  runner_->set_exit_code("lint", 3);
  runner_->set_exit_code("types", 4);
  ExecutionSettings settings;
  settings.keep_going = true;
  auto outcome = execute_plan(config_, {"lint", "types", "test", "build", "deploy"}, settings,
                              runner_, console_, display_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(runner_->ran(), (std::vector<std::string>{"lint", "types", "test"}));
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_EQ(outcome->stats.failed, 2u);
  EXPECT_EQ(outcome->stats.not_run, 2u);
  const std::string out = console_.out_text();
  // Both lines are searched for as one string, which also proves that they are adjacent and in
  // plan order. `deploy` is there although its other dependency, `test`, succeeded: it is blocked
  // through `build`.
  EXPECT_NE(out.find("⊘ build (not run: a dependency failed)\n"
                     "⊘ deploy (not run: a dependency failed)\n"),
            std::string::npos)
      << out;
  // Only the non-zero extra counter is appended: two tasks not run are listed, and the zero
  // cancelled count is left out.
  EXPECT_NE(out.find("1 succeeded, 0 cached, 0 warned, 2 failed, 2 not run\n"), std::string::npos)
      << out;
  // This line is printed only when more than one task failed.
  EXPECT_NE(out.find("  Failed: lint, types\n"), std::string::npos) << out;
}

// Every planned task has an outcome for the report, in plan order, whatever
// became of it; the command is kept as it ran, less the secrets; --explain
// says why each ran.
TEST_F(SchedulerTest, OutcomesCoverEveryPlannedTask) {
  add_task("lint", {}, /*ignore_errors=*/true);
  add_task("test");
  add_task("build");
  add_task("deploy", {"build"});
  // Replaces the command set by `add_task` with one containing the secret, which the kept outcome
  // must show as `***`.
  config_.tasks["test"].cmd = "pytest --token=s3cr3t-value";
  runner_->set_exit_code("lint", 1);
  runner_->set_exit_code("build", 2);
  ExecutionSettings settings;
  settings.keep_going = true;
  settings.explain = true;
  settings.secrets = {"s3cr3t-value"};
  std::vector<std::string> queued;
  // Appends without a lock, since the callback runs on the coordinator, which is this test's own
  // thread.
  settings.on_queued = [&](const std::string& name) { queued.push_back(name); };
  const std::vector<std::string> plan = {"lint", "test", "build", "deploy"};
  auto outcome = execute_plan(config_, plan, settings, runner_, console_, display_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  struct Want {
    std::string name;
    TaskStatus status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> command;
  };
  // Covers four ways to end: a tolerated failure keeps its real exit code 1 but counts as warned,
  // and a task that never started has neither an exit code nor a command.
  const std::vector<Want> want = {{"lint", TaskStatus::Warned, 1, "lint"},
                                  {"test", TaskStatus::Ok, 0, "pytest --token=***"},
                                  {"build", TaskStatus::Failed, 2, "build"},
                                  {"deploy", TaskStatus::NotRun, std::nullopt, std::nullopt}};
  // The run's stats hold outcomes only for tasks that ended; `task_outcomes` puts them in plan
  // order and fills the gap for `deploy` with a not-run entry.
  std::vector<TaskOutcome> outcomes = task_outcomes(outcome->stats, plan);
  ASSERT_EQ(outcomes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(outcomes[i].name, want[i].name);
    // Compared by name so that a mismatch prints readable words.
    EXPECT_EQ(task_status_name(outcomes[i].status), task_status_name(want[i].status));
    EXPECT_EQ(outcomes[i].exit_code, want[i].exit_code);
    EXPECT_EQ(outcomes[i].command, want[i].command);
  }
  EXPECT_EQ(outcomes[1].reason, "no inputs declared");
  // `deploy` is missing because a task is queued only once its dependencies allow it, and `build`
  // failed.
  EXPECT_EQ(queued, (std::vector<std::string>{"lint", "test", "build"}));
  EXPECT_NE(console_.out_text().find("✔ test (ok)\n  ↳ no inputs declared\n"), std::string::npos)
      << console_.out_text();
}

TEST_F(SchedulerTest, TolerableFailureReleasesDependents) {
  add_task("lint", {}, /*ignore_errors=*/true);
  add_task("test", {"lint"});
  runner_->set_exit_code("lint", 1);
  auto outcome = run({"lint", "test"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(runner_->ran(), (std::vector<std::string>{"lint", "test"}));
  // A tolerated failure leaves the run's exit code at 0 and is counted as warned, not failed.
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->stats.warned, 1u);
  EXPECT_EQ(outcome->stats.succeeded, 1u);
}

TEST_F(SchedulerTest, EmptyPlanPrintsZeroSummary) {
  auto outcome = run({}, 4);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(runner_->ran().empty());
  // The newline straight after `0 failed` matters: it shows that the cancelled and not-run counts
  // are left out when both are zero.
  EXPECT_NE(console_.out_text().find("  0 succeeded, 0 cached, 0 warned, 0 failed\n"),
            std::string::npos);
}

TEST_F(SchedulerTest, ParallelRunShowsProgressAndClearsItBeforeTheSummary) {
  add_task("format");
  add_task("lint", {"format"});
  add_task("test", {"lint"});
  auto outcome = run({"format", "lint", "test"}, 2);
  ASSERT_TRUE(outcome.has_value());
  // One task at a time in a chain: each worker update lands before the
  // completion is sent, and the next task is queued after its report.
  EXPECT_EQ(display_->events(), (std::vector<std::string>{
                                    "message: Running: format (1 active)",
                                    "message: 💤 Waiting for dependencies...",
                                    "advance",
                                    "suspend",
                                    "message: Running: lint (1 active)",
                                    "message: 💤 Waiting for dependencies...",
                                    "advance",
                                    "suspend",
                                    "message: Running: test (1 active)",
                                    "message: 💤 Waiting for dependencies...",
                                    "advance",
                                    "suspend",
                                    "finish",
                                }));
  // Taken together, these two checks fix the order: no summary when the bar was cleared, but one
  // by the end of the run.
  EXPECT_EQ(display_->output_at_finish().find("Summary:"), std::string::npos);
  EXPECT_NE(console_.out_text().find("Summary:"), std::string::npos);
}

TEST_F(SchedulerTest, SequentialRunsLeaveTheDisplayAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> plan;
    std::uint64_t workers;
  };
  add_task("a");
  add_task("b");
  // Progress needs more than one task and more than one worker; each case lacks exactly one of the
  // two.
  const Case cases[] = {
      {"one worker", {"a", "b"}, 1},
      {"one task", {"a"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(c.plan, c.workers);
    ASSERT_TRUE(outcome.has_value());
    // The display is shared by both cases and never reset, so events from the first would make the
    // second fail as well.
    EXPECT_TRUE(display_->events().empty());
  }
}

TEST_F(SchedulerTest, ExecutionErrorEndsTheRunWithoutSummary) {
  // Returns an error instead of a result, unlike a command that ran and exited with a non-zero
  // code. That is why the run yields no `RunOutcome` at all here, whereas a failing command still
  // gives one with its exit code.
  class BrokenRunner final : public CommandRunner {
   public:
    Result<TaskResult> run(const std::string&, const std::vector<std::int32_t>&, bool) override {
      return make_error("Failed to spawn command: No such file or directory (os error 2)");
    }
  };
  add_task("a");
  add_task("b", {"a"});
  auto outcome = execute_plan(config_, {"a", "b"}, two_workers(), std::make_shared<BrokenRunner>(),
                              console_, display_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message,
            "Failed to spawn command: No such file or directory (os error 2)");
  EXPECT_EQ(console_.out_text(), "");
  // The bar is cleared on the way out, so nothing can draw it after the run.
  auto events = display_->events();
  // Only the clearing is counted, and it must happen exactly once; the other events are not pinned
  // down.
  EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 1);
}

TEST_F(SchedulerTest, RefusedThreadIsAnErrorAndNoTaskStarts) {
  add_task("a");
  add_task("b");
  add_task("c");
  int calls = 0;
  // The first two calls start real workers and the third is refused, so the error arrives with
  // threads already waiting. They must run nothing, and `TearDown` checks that they end too.
  auto refuse_third = [&](std::function<void()> body) -> Status {
    if (++calls == 3) {
      return make_error("failed to spawn thread: Resource temporarily unavailable");
    }
    return spawn_detached_thread(std::move(body));
  };
  auto outcome = run({"a", "b", "c"}, 8, refuse_third);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_TRUE(runner_->ran().empty());
  EXPECT_EQ(console_.out_text(), "");
  EXPECT_EQ(display_->events(), std::vector<std::string>{"finish"});
}

TEST_F(SchedulerTest, AtMostWorkersTasksExecuteAtOnce) {
  // A runner that holds each command briefly and records the peak number of
  // commands inside it at the same time.
  class SlowRunner final : public CommandRunner {
   public:
    Result<TaskResult> run(const std::string&, const std::vector<std::int32_t>&, bool) override {
      int now = ++inside_;
      int seen = peak_.load();
      // Raises the peak without losing a concurrent update. A failed exchange reloads `seen`: with
      // `now` 2 and `seen` 1, another thread storing 3 first makes `seen` 3, and the loop ends
      // without lowering it.
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      // Holding the command open gives others time to overlap; without it, a breach of the limit
      // could easily go unnoticed.
      std::this_thread::sleep_for(20ms);
      --inside_;
      TaskResult result;
      result.success = true;
      return result;
    }
    std::atomic<int> inside_{0};
    std::atomic<int> peak_{0};
  };
  auto runner = std::make_shared<SlowRunner>();
  std::vector<std::string> plan;
  for (int i = 0; i < 6; ++i) {
    plan.push_back("t" + std::to_string(i));
    add_task(plan.back());
  }
  auto outcome = execute_plan(config_, plan, two_workers(), runner, console_, display_);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stats.succeeded, 6u);
  // An upper bound rather than equality, because the operating system does not guarantee that two
  // commands ever overlap.
  EXPECT_LE(runner->peak_.load(), 2);
}

// An interactive task waits until nothing else runs, runs on the terminal
// (not captured), and nothing starts beside it; the others run captured
// side by side.
TEST_F(SchedulerTest, InteractiveTaskRunsAloneOnTheTerminal) {
  // Notes for each command which others were inside `run` at the same time, whichever came first.
  // If `a` is inside when `b` enters, `b` starts with `a` in its list and `a` gains `b`.
  class RecordingRunner final : public CommandRunner {
   public:
    Result<TaskResult> run(const std::string& command, const std::vector<std::int32_t>&,
                           bool capture) override {
      {
        std::lock_guard lock(mutex_);
        seen_beside_[command] = inside_;
        for (const std::string& other : inside_) {
          seen_beside_[other].push_back(command);
        }
        inside_.push_back(command);
        captured_[command] = capture;
      }
      // Sleeps with the mutex released; holding it would keep other commands out and hide the
      // overlap the test looks for.
      std::this_thread::sleep_for(20ms);
      {
        std::lock_guard lock(mutex_);
        // `find` succeeds because this same call added the name above and the plan's commands are
        // distinct.
        inside_.erase(std::find(inside_.begin(), inside_.end(), command));
      }
      TaskResult result;
      result.success = true;
      return result;
    }
    std::mutex mutex_;
    std::vector<std::string> inside_;
    std::map<std::string, std::vector<std::string>> seen_beside_;
    std::map<std::string, bool> captured_;
  };
  add_task("a");
  add_task("shell");
  config_.tasks["shell"].interactive = true;
  add_task("b");
  add_task("c", {"shell"});
  auto runner = std::make_shared<RecordingRunner>();
  ExecutionSettings settings;
  settings.workers = 3;
  auto outcome =
      execute_plan(config_, {"a", "shell", "b", "c"}, settings, runner, console_, display_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // Also supports the lookups below: `[]` on a missing key would create an empty list or `false`,
  // so a `shell` that never ran would pass them.
  EXPECT_EQ(outcome->stats.succeeded, 4u);
  EXPECT_EQ(runner->seen_beside_["shell"], std::vector<std::string>{});
  EXPECT_FALSE(runner->captured_["shell"]);
  EXPECT_TRUE(runner->captured_["a"]);
  // `c` depends on `shell`, so it starts after the interactive task and shows that capturing
  // resumes.
  EXPECT_TRUE(runner->captured_["c"]);
}

TEST_F(SchedulerTest, WorkersStopAfterEveryRun) {
  add_task("a");
  add_task("b");
  add_task("c", {"a"});
  runner_->set_exit_code("a", 1);
  // Repeated runs, as in watch mode, must not pile up threads, whether they
  // end normally or stop at a failure.
  for (int i = 0; i < 20; ++i) {
    // Has a value although `a` fails: a non-zero exit code is an outcome, not an error. The next
    // run has no failing task, so the loop alternates between both endings, 40 runs in all.
    ASSERT_TRUE(run({"a", "b", "c"}, 4).has_value());
    ASSERT_TRUE(run({"b"}, 4).has_value());
  }
  EXPECT_TRUE(workers_all_stopped());
}

// Uses the pool without the fixture, so it sets up the context itself and has to check for
// leftover threads at the end.
TEST(WorkerPool, StoppedQueueWakesIdleWorkersAndHandsOutNothing) {
  auto context = std::make_shared<WorkerContext>();
  context->runner = std::make_shared<FakeRunner>();
  context->fingerprints =
      std::make_unique<RunFingerprints>(".", FingerprintOptions{}, std::vector<std::string>{});
  context->tasks["a"].cmd = "a";
  ASSERT_TRUE(start_workers(context, 3).has_value());
  // One task for three workers, so the others find nothing to take and are idle when the queue
  // stops.
  context->queue.push("a");
  // Waits for the task to finish before stopping, so that the stop cannot overtake it.
  Completion done = context->completions.receive();
  EXPECT_EQ(done.name, "a");
  context->queue.stop();
  // Pushed after the stop, so neither a worker nor the direct `take` below may receive it.
  context->queue.push("a");
  EXPECT_FALSE(context->queue.take().has_value());
  // Fails if a worker idle in the queue was not woken by `stop`, since its thread would still be
  // counted.
  EXPECT_TRUE(workers_all_stopped());
}

}  // namespace
}  // namespace vortan
