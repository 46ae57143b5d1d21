/*
 * Feeds EndedTasks small hand-made graphs and checks its two answers: which outputs must be
 * settled after a later task ran, and what a dependent learns of its dependencies. The first test
 * derives the plan, the reversed edges and the configurations from one graph per case, records the
 * endings in order, then compares what to_settle returns. The second records five endings and
 * reads them back through states_for. No command is started: result_of builds each TaskResult from
 * a word.
 */
#include "engine/ended_tasks.h"

#include <gtest/gtest.h>

#include <memory>

namespace vortan {
namespace {

// How a task of the fixture ended: "ran" (its command succeeded), "cached",
// "tolerated" (failed, `ignore_errors`); a task not listed did not end with a
// result its dependents may use.
TaskResult result_of(const std::string& how, bool with_outputs) {
  TaskResult result;
  // Any word other than "tolerated" counts as a success, so a misspelt one would act like "ran".
  result.success = how != "tolerated";
  result.cached = how == "cached";
  if (with_outputs) {
    // The tests look only at whether this pointer is null, so the file's name and second field
    // carry no meaning for them.
    result.outputs_left = std::make_shared<const std::vector<ProducedFile>>(
        std::vector<ProducedFile>{{"db.sqlite3", "00"}});
  }
  return result;
}

TEST(EndedTasks, SettlesOutputsThatATaskRunLaterMayHaveChanged) {
  struct Case {
    const char* name;
    // Each task with its dependencies; the first one leaves outputs.
    std::vector<std::pair<std::string, std::vector<std::string>>> graph;
    // In the order the tasks are recorded; a task of the graph left out here, such as "broken", is
    // never recorded.
    std::vector<std::pair<std::string, std::string>> ended;
    // Compared as a sequence, so the order of tasks and of their dependents counts.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  const Case cases[] = {
      {"a dependent that ran",
       {{"initdb", {}}, {"seed", {"initdb"}}},
       {{"initdb", "ran"}, {"seed", "ran"}},
       {{"initdb", {"seed"}}}},
      {"a dependent served by its cache changed nothing",
       {{"initdb", {}}, {"seed", {"initdb"}}},
       {{"initdb", "ran"}, {"seed", "cached"}},
       {}},
      {"a task that ran further down counts; the cached one between is a dependent to settle",
       {{"initdb", {}}, {"lint", {"initdb"}}, {"test", {"lint"}}},
       {{"initdb", "cached"}, {"lint", "cached"}, {"test", "ran"}},
       {{"initdb", {"lint"}}}},
      {"a dependent that failed is no dependent to settle, and a twice-listed one is one",
       {{"initdb", {}},
        {"seed", {"initdb", "initdb"}},
        {"broken", {"initdb"}},
        {"lint", {"initdb"}}},
       {{"initdb", "ran"}, {"seed", "ran"}, {"lint", "tolerated"}},
       {{"initdb", {"seed"}}}},
      {"a tolerated failure vouches for no outputs",
       {{"initdb", {}}, {"seed", {"initdb"}}},
       {{"initdb", "tolerated"}, {"seed", "ran"}},
       {}},
      {"a tolerated failure below ran no command that counts",
       {{"initdb", {}}, {"seed", {"initdb"}}},
       {{"initdb", "ran"}, {"seed", "tolerated"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, TaskConfig> tasks;
    std::vector<std::string> plan;
    Dependents dependents;
    for (const auto& [name, depends_on] : c.graph) {
      tasks[name].depends_on = depends_on;
      // Without inputs a task that ran counts as nothing new, and the cases expecting outputs to
      // settle would get none.
      tasks[name].inputs = {"src/**"};
      // The plan is the graph's own order, so a case lists dependencies before their dependents.
      plan.push_back(name);
      for (const std::string& dependency : depends_on) {
        // Duplicates are kept: in the fourth case "initdb" maps to seed, seed, broken, lint, and
        // to_settle has to reduce that to seed alone.
        dependents[dependency].push_back(name);
      }
    }
    EndedTasks ended;
    for (const auto& [name, how] : c.ended) {
      // The first task gets outputs even when its ending is "tolerated", so that case comes out
      // empty because of the failure, not for want of outputs.
      ended.record(name, result_of(how, name == plan.front()), tasks.at(name));
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const OutputsToSettle& settle : ended.to_settle(plan, dependents, tasks)) {
      EXPECT_EQ(settle.inputs, std::vector<std::string>{"src/**"});
      ASSERT_NE(settle.left, nullptr);
      got.emplace_back(settle.task, settle.dependents);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Whether a dependency counts as having run for its dependent's cache: only
// a command that ran for inputs it declares, and not a daemon's.
TEST(EndedTasks, DependentsLearnWhichDependenciesRanOncePerDependency) {
  std::map<std::string, TaskConfig> tasks;
  tasks["build"].inputs = {"src/**"};
  tasks["cached"].inputs = {"src/**"};
  // Indexing alone inserts a default configuration; having no inputs, this task is expected as not
  // having run although its result says it did.
  tasks["always"];
  tasks["server"].inputs = {"src/**"};
  // It has inputs like "build", so the daemon flag alone explains why its run does not count.
  tasks["server"].daemon = true;
  tasks["tolerated"].inputs = {"src/**"};
  EndedTasks ended;
  ended.record("build", result_of("ran", true), tasks.at("build"));
  ended.record("cached", result_of("cached", false), tasks.at("cached"));
  ended.record("always", result_of("ran", false), tasks.at("always"));
  ended.record("server", result_of("ran", false), tasks.at("server"));
  ended.record("tolerated", result_of("tolerated", false), tasks.at("tolerated"));
  TaskConfig dependent;
  // Seven names give five states: "missing" was never recorded, and the second "build" adds
  // nothing.
  dependent.depends_on = {"tolerated", "build", "missing", "cached", "build", "always", "server"};

  struct Want {
    std::string task;
    bool ran;
    bool failed;
    bool outputs;
  };
  const std::vector<Want> want = {{"tolerated", false, true, false},
                                  {"build", true, false, true},
                                  {"cached", false, false, false},
                                  {"always", false, false, false},
                                  {"server", false, false, false}};
  const std::vector<DependencyState> states = ended.states_for(dependent);
  // Fatal on a mismatch, which keeps the indexing below within both vectors.
  ASSERT_EQ(states.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].task);
    EXPECT_EQ(states[i].task, want[i].task);
    EXPECT_EQ(states[i].ran, want[i].ran);
    EXPECT_EQ(states[i].failed, want[i].failed);
    EXPECT_EQ(states[i].outputs != nullptr, want[i].outputs);
  }
}

}  // namespace
}  // namespace vortan
