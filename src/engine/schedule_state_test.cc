#include "engine/schedule_state.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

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

std::vector<std::string> names(const std::vector<StartOrder>& orders) {
  std::vector<std::string> out;
  for (const StartOrder& order : orders) {
    out.push_back(order.name + (order.streams ? "*" : ""));
  }
  return out;
}

// One step of a run as the coordinator drives it: a task's completion
// arrives and it ended well ("ok"), failed with --keep-going ("fail"), or
// the run stops ("stop"); then what may start next.
struct Step {
  std::string task;
  std::string how;
  std::vector<std::string> started;  // "name*" when it gets the terminal
};

TEST(ScheduleState, HandsOutTasksAsTheirDependenciesEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> graph;
    std::set<std::string> interactive;
    std::set<std::string> requested;
    std::vector<std::string> first;
    std::vector<Step> steps;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"a chain, one at a time",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}},
       {},
       {"x"},
       {"a"},
       {{"a", "ok", {"b"}}, {"b", "ok", {"c"}}, {"c", "ok", {}}},
       {}},
      {"a dependency listed twice is waited for once per listing",
       {{"a", {}}, {"b", {"a", "a"}}},
       {},
       {"x"},
       {"a"},
       {{"a", "ok", {"b"}}, {"b", "ok", {}}},
       {}},
      {"an interactive task waits until nothing else runs, then holds the terminal",
       {{"i", {}}, {"x", {}}, {"y", {}}},
       {"i"},
       {"x"},
       {"x", "y"},
       {{"x", "ok", {}}, {"y", "ok", {"i*"}}, {"i", "ok", {}}},
       {}},
      {"nothing starts beside a task holding the terminal",
       {{"i", {}}, {"a", {"i"}}, {"b", {"i"}}},
       {"i"},
       {"x"},
       {"i*"},
       {{"i", "ok", {"a", "b"}}, {"a", "ok", {}}, {"b", "ok", {}}},
       {}},
      {"the last requested task left alone writes to the terminal",
       {{"a", {}}, {"t", {"a"}}},
       {},
       {"t"},
       {"a"},
       {{"a", "ok", {"t*"}}, {"t", "ok", {}}},
       {}},
      {"a failure with keep-going leaves out what depends on it, not the rest",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {}}},
       {},
       {"x"},
       {"a", "d"},
       {{"a", "fail", {}}, {"d", "ok", {}}},
       {"b", "c"}},
      {"a stop starts nothing more",
       {{"a", {}}, {"b", {}}, {"c", {"a"}}},
       {},
       {"x"},
       {"a", "b"},
       {{"a", "stop", {}}, {"b", "ok", {}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plan;
    for (const auto& entry : c.graph) {
      plan.push_back(entry.first);
    }
    const auto tasks = tasks_of(c.graph, c.interactive);
    ScheduleState state(plan, tasks, c.requested,
                        ScheduleState::Options{.parallel = true, .lone_task_streams = true});
    std::vector<std::string> started = names(state.start());
    std::vector<std::string> more = names(state.take_held());
    started.insert(started.end(), more.begin(), more.end());
    EXPECT_EQ(started, c.first);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.task);
      state.completed(step.task);
      std::vector<std::string> next;
      if (step.how == "ok") {
        next = names(state.finished(step.task).start);
      } else if (step.how == "fail") {
        state.failed(step.task);
      } else {
        EXPECT_TRUE(state.stop(0));
        EXPECT_FALSE(state.stop(0));
      }
      std::vector<std::string> held = names(state.take_held());
      next.insert(next.end(), held.begin(), held.end());
      EXPECT_EQ(next, step.started);
    }
    EXPECT_EQ(state.pending(), 0);
    for (const std::string& name : plan) {
      const bool left_out =
          std::find(c.left_out.begin(), c.left_out.end(), name) != c.left_out.end();
      EXPECT_EQ(state.blocked(name), left_out) << name;
    }
  }
}

TEST(ScheduleState, StoppingDropsWhatWasQueuedAndReleasesNothing) {
  const auto tasks = tasks_of({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {"a"}}});
  const std::vector<std::string> plan = {"a", "b", "c", "d"};
  const std::set<std::string> requested;
  ScheduleState state(plan, tasks, requested, ScheduleState::Options{.parallel = true});
  ASSERT_EQ(state.start().size(), 3u);
  // Two of the three were still queued when the run stopped.
  state.stop(2);
  EXPECT_EQ(state.pending(), 1);
  state.completed("a");
  EXPECT_TRUE(state.finished("a").ready.empty());
  EXPECT_EQ(state.pending(), 0);
}

TEST(ScheduleState, AHeldDependentIsStillReportedReady) {
  // `i` holds the terminal; `a` becomes ready while it runs and waits.
  const auto tasks = tasks_of({{"i", {}}, {"r", {}}, {"a", {"r"}}}, {"i"});
  const std::vector<std::string> plan = {"i", "r", "a"};
  const std::set<std::string> requested;
  ScheduleState state(plan, tasks, requested, ScheduleState::Options{.parallel = true});
  EXPECT_EQ(names(state.start()), std::vector<std::string>{"r"});
  state.completed("r");
  EXPECT_EQ(names(state.take_held()), std::vector<std::string>{"i*"});
  auto released = state.finished("r");
  EXPECT_EQ(released.ready, std::vector<std::string>{"a"});
  EXPECT_TRUE(released.start.empty());
  state.completed("i");
  EXPECT_EQ(names(state.take_held()), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vortan
