/*
 * Drives a `ScheduleState` by hand, with no workers or commands, and checks which tasks it hands
 * out after each completion. A table of small graphs replays whole runs the way the coordinator
 * does: `start`, then `take_held`, then for each completion `finished`, `dropped` if the run
 * stops, and `take_held` again. Two further tests look at what the table cannot show: the pending
 * count once queued tasks are dropped, and a task that is ready but not yet allowed to start.
 */
#include "engine/schedule_state.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

// Builds the task map from name and dependency pairs. The map sorts by name, so callers keep the
// plan's order in a separate vector. The command is only a filler, since nothing here executes it.
std::map<std::string, TaskConfig> tasks_of(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& graph,
    const std::set<std::string>& interactive = {}) {
  std::map<std::string, TaskConfig> tasks;
  for (const auto& [name, depends_on] : graph) {
    TaskConfig task;
    task.cmd = "true";
    task.depends_on = depends_on;
    task.interactive = interactive.contains(name);
    tasks[name] = task;
  }
  return tasks;
}

// Flattens start orders into strings so that one comparison checks names, order and terminal use:
// `t` with `streams` set becomes "t*".
std::vector<std::string> names(const std::vector<StartOrder>& orders) {
  std::vector<std::string> out;
  for (const StartOrder& order : orders) {
    out.push_back(order.name + (order.streams ? "*" : ""));
  }
  return out;
}

constexpr TaskEnd ok = TaskEnd::Usable;
constexpr TaskEnd fail = TaskEnd::Failed;
constexpr TaskEnd halt = TaskEnd::Halted;

// One step of a run as the coordinator drives it: a task's completion
// arrives, ending as `end`; whether that stops the run; then what may start
// next.
struct Step {
  std::string task;
  TaskEnd end;
  bool stops;
  std::vector<std::string> started;  // "name*" when it gets the terminal
};

TEST(ScheduleState, HandsOutTasksAsTheirDependenciesEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> graph;
    std::set<std::string> interactive;
    // Most cases request "x", which is not in their graph, so the rule for a lone requested task
    // stays out of play: in the chain, `a` runs alone yet is expected without a star.
    std::set<std::string> requested;
    bool keep_going;
    std::vector<std::string> first;
    std::vector<Step> steps;
    // Tasks that must be reported blocked at the end. Tasks that never start because the run
    // stopped do not belong here.
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"a chain, one at a time",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}},
       {},
       {"x"},
       false,
       {"a"},
       {{"a", ok, false, {"b"}}, {"b", ok, false, {"c"}}, {"c", ok, false, {}}},
       {}},
      {"a dependency listed twice is waited for once per listing",
       {{"a", {}}, {"b", {"a", "a"}}},
       {},
       {"x"},
       false,
       {"a"},
       {{"a", ok, false, {"b"}}, {"b", ok, false, {}}},
       {}},
      {"an interactive task waits until nothing else runs, then holds the terminal",
       {{"i", {}}, {"x", {}}, {"y", {}}},
       {"i"},
       {"x"},
       false,
       {"x", "y"},
       {{"x", ok, false, {}}, {"y", ok, false, {"i*"}}, {"i", ok, false, {}}},
       {}},
      {"nothing starts beside a task holding the terminal",
       {{"i", {}}, {"a", {"i"}}, {"b", {"i"}}},
       {"i"},
       {"x"},
       false,
       {"i*"},
       {{"i", ok, false, {"a", "b"}}, {"a", ok, false, {}}, {"b", ok, false, {}}},
       {}},
      {"the last requested task left alone writes to the terminal",
       {{"a", {}}, {"t", {"a"}}},
       {},
       {"t"},
       false,
       {"a"},
       {{"a", ok, false, {"t*"}}, {"t", ok, false, {}}},
       {}},
      {"a failure with keep-going leaves out what depends on it, not the rest",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {}}, {"e", {"d"}}},
       {},
       {"x"},
       true,
       {"a", "d"},
       {{"a", fail, false, {}}, {"d", ok, false, {"e"}}, {"e", ok, false, {}}},
       {"b", "c"}},
      {"a failure stops the run; what was running ends and releases nothing",
       {{"a", {}}, {"b", {}}, {"c", {"a"}}, {"d", {"b"}}},
       {},
       {"x"},
       false,
       {"a", "b"},
       {{"a", fail, true, {}}, {"b", ok, false, {}}},
       {}},
      {"a halted task stops even a keep-going run, and only the first end stops it",
       {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {"c"}}},
       {},
       {"x"},
       true,
       {"a", "b", "c"},
       {{"a", halt, true, {}}, {"b", fail, false, {}}, {"c", halt, false, {}}},
       {}},
      {"an interactive task held when the run stops never starts",
       {{"a", {}}, {"i", {}}},
       {"i"},
       {"x"},
       false,
       {"a"},
       {{"a", fail, true, {}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plan;
    for (const auto& entry : c.graph) {
      plan.push_back(entry.first);
    }
    const auto tasks = tasks_of(c.graph, c.interactive);
    ScheduleState state(
        plan, tasks, c.requested,
        ScheduleState::Options{
            .parallel = true, .lone_task_streams = true, .keep_going = c.keep_going});
    std::vector<std::string> started = names(state.start());
    // Start orders come from two calls, joined here in the order the coordinator launches them, so
    // the table does not say which call yields a task.
    std::vector<std::string> more = names(state.take_held());
    started.insert(started.end(), more.begin(), more.end());
    EXPECT_EQ(started, c.first);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.task);
      ScheduleState::Released released = state.finished(step.task, step.end);
      EXPECT_EQ(released.stop, step.stops);
      // Read after `finished`, so `stopping` already includes this completion. In the case where
      // `a` fails and stops the run, `b` then ends `ok` but must not be counted.
      EXPECT_EQ(released.counted, step.end == ok && !state.stopping());
      if (released.stop) {
        // Zero because the table treats every task handed out as already running; each still owes
        // a completion, which later steps deliver.
        state.dropped(0);
      }
      std::vector<std::string> next = names(released.start);
      std::vector<std::string> held = names(state.take_held());
      next.insert(next.end(), held.begin(), held.end());
      EXPECT_EQ(next, step.started);
    }
    // Holds for stopped runs too: each task handed out was ended by a step, and those never
    // started must not be counted as pending.
    EXPECT_EQ(state.pending(), 0);
    for (const std::string& name : plan) {
      const bool left_out =
          std::find(c.left_out.begin(), c.left_out.end(), name) != c.left_out.end();
      // Checked for the whole plan, so a task wrongly marked blocked fails as well as one missed.
      EXPECT_EQ(state.blocked(name), left_out) << name;
    }
  }
}

TEST(ScheduleState, StoppingDropsWhatWasQueuedAndReleasesNothing) {
  const auto tasks = tasks_of({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {"a"}}});
  const std::vector<std::string> plan = {"a", "b", "c", "d"};
  const std::set<std::string> requested;
  ScheduleState state(plan, tasks, requested, ScheduleState::Options{.parallel = true});
  // `a`, `b` and `c` have no dependencies and start together; `d` waits for `a`.
  ASSERT_EQ(state.start().size(), 3u);
  // `b` could not be executed; `c` was still queued when the run stopped.
  ASSERT_TRUE(state.finished("b", TaskEnd::Halted).stop);
  state.dropped(1);
  // Three were handed out: `b` has ended and `c` was dropped, which leaves `a`.
  EXPECT_EQ(state.pending(), 1);
  // `a` succeeded, but the run no longer uses what it left.
  ScheduleState::Released released = state.finished("a", TaskEnd::Usable);
  EXPECT_FALSE(released.counted);
  // `d` depends only on `a` and would be ready now had the run not stopped.
  EXPECT_TRUE(released.ready.empty());
  EXPECT_EQ(state.pending(), 0);
}

TEST(ScheduleState, AHeldDependentIsStillReportedReady) {
  // The interactive `i` becomes ready when `r` ends but waits for `x`: the
  // coordinator must still learn that it is ready, to hand it what `r` left.
  const auto tasks = tasks_of({{"r", {}}, {"x", {}}, {"i", {"r"}}}, {"i"});
  const std::vector<std::string> plan = {"r", "x", "i"};
  const std::set<std::string> requested;
  ScheduleState state(plan, tasks, requested, ScheduleState::Options{.parallel = true});
  EXPECT_EQ(names(state.start()), (std::vector<std::string>{"r", "x"}));
  ScheduleState::Released released = state.finished("r", TaskEnd::Usable);
  EXPECT_EQ(released.ready, std::vector<std::string>{"i"});
  // Both calls must hold `i` back while `x` runs, although `ready` has already named it.
  EXPECT_TRUE(released.start.empty());
  EXPECT_TRUE(state.take_held().empty());
  EXPECT_TRUE(state.finished("x", TaskEnd::Usable).ready.empty());
  // With `x` ended nothing else runs, so `i` is released, with the terminal. It was reported ready
  // earlier and is not reported again.
  EXPECT_EQ(names(state.take_held()), std::vector<std::string>{"i*"});
}

}  // namespace
}  // namespace vortan
