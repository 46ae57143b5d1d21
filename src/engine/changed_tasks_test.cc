/*
 * Checks how changed files and redefined tasks decide which tasks run, which are left out and what
 * reason each gets, and how two configurations are compared to find redefined tasks. The table
 * test takes one shared task graph, turns each request into a plan with `build_plan`, hands plan
 * and request to `plan_affected` and compares the names joined by spaces, so their order counts as
 * well. The smaller tests call `plan_affected` or `redefined_tasks` directly on tasks made by
 * hand.
 */
#include "engine/changed_tasks.h"

#include <gtest/gtest.h>

#include "engine/plan.h"

namespace vortan {
namespace {

// Fields not set here keep their `TaskConfig` defaults; a test that needs another value sets it on
// the result, as is done for `python_env` below.
TaskConfig task(std::vector<std::string> inputs, std::vector<std::string> outputs = {},
                std::vector<std::string> depends_on = {}) {
  TaskConfig task;
  task.cmd = "true";
  task.inputs = std::move(inputs);
  task.outputs = std::move(outputs);
  task.depends_on = std::move(depends_on);
  return task;
}

// lint and gen feed test; serve and docs hang off it; clean stands alone.
std::map<std::string, TaskConfig> project_tasks() {
  std::map<std::string, TaskConfig> tasks;
  tasks["lint"] = task({"src/"});
  // "gen/" is both an input and an output here, so a change to gen/models.py matches an input
  // pattern and still must not affect gen.
  tasks["gen"] = task({"schema/*.json", "gen/"}, {"gen/"});
  tasks["test"] = task({"src/", "tests/**/*.py"}, {}, {"lint", "gen"});
  tasks["docs"] = task({"docs/"});
  // Takes docs out of the tasks keyed on the Python environment: a changed uv.lock affects lint,
  // gen and test, which keep the default, but not docs.
  tasks["docs"].python_env = false;
  // With no inputs, serve has no file of its own to match and depends on test being affected.
  // clean has neither inputs nor dependencies, which is the case that always runs.
  tasks["serve"] = task({}, {}, {"test"});
  tasks["clean"] = task({});
  return tasks;
}

// The separator is skipped while the text is still empty, so {"gen", "test"} gives "gen test" and
// an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : " ") + name;
  }
  return text;
}

// `files` and `redefined` become the change set; the last three fields are what is expected. A
// task that runs only because a dependent needs its outputs appears in `run` but has no entry in
// `affected_by`.
struct Case {
  std::string label;
  std::vector<std::string> requested;
  std::vector<std::string> files;
  std::set<std::string> redefined;
  std::string run;
  std::string not_affected;
  std::map<std::string, std::string> affected_by;
};

TEST(PlanAffected, DecidesFromFilesDefinitionsEnvironmentAndDependencies) {
  // Expected names follow the plan, not the request: asking for test and docs expects "docs gen
  // lint test". In the case with several files, src/b.py is given twice but counts once, so test
  // matches three files and shows "src/a.py (+2 more)", while lint, reading only src/, matches two
  // and shows "(+1 more)".
  const std::vector<Case> cases = {
      {"nothing changed: nothing runs, not even a dependency with outputs",
       {"test", "docs"},
       {},
       {},
       "",
       "docs gen lint test",
       {}},
      {"a source file: the tasks reading it, and gen for the outputs test needs",
       {"test", "docs"},
       {"src/a.py"},
       {},
       "gen lint test",
       "docs",
       {{"lint", "src/a.py"}, {"test", "src/a.py"}}},
      {"a test file: lint, with no outputs to hand on, is left out",
       {"test"},
       {"tests/unit/test_a.py"},
       {},
       "gen test",
       "lint",
       {{"test", "tests/unit/test_a.py"}}},
      {"several files are named once each, the first in byte order",
       {"test"},
       {"src/b.py", "tests/t.py", "src/a.py", "src/b.py"},
       {},
       "gen lint test",
       "",
       {{"lint", "src/a.py (+1 more)"}, {"test", "src/a.py (+2 more)"}}},
      {"a task's own outputs are not its inputs",
       {"test"},
       {"gen/models.py"},
       {},
       "",
       "gen lint test",
       {}},
      {"an affected dependency affects its dependents, without inputs too",
       {"serve"},
       {"schema/user.json"},
       {},
       "gen test serve",
       "lint",
       {{"gen", "schema/user.json"}, {"test", "dependency gen"}, {"serve", "dependency test"}}},
      {"a changed pin file at the root: the tasks keyed on the environment",
       {"test", "docs"},
       {"uv.lock"},
       {},
       "gen lint test",
       "docs",
       {{"gen", "uv.lock (Python environment)"},
        {"lint", "uv.lock (Python environment)"},
        {"test", "uv.lock (Python environment)"}}},
      {"a pin file below the root pins nothing",
       {"test"},
       {"services/api/uv.lock"},
       {},
       "",
       "gen lint test",
       {}},
      {"a changed definition",
       {"docs", "test"},
       {},
       {"docs"},
       "docs",
       "gen lint test",
       {{"docs", "its definition changed"}}},
      {"the file comes before the definition",
       {"docs"},
       {"docs/index.md"},
       {"docs"},
       "docs",
       "",
       {{"docs", "docs/index.md"}}},
      {"a task without inputs or dependencies always runs",
       {"clean", "docs"},
       {},
       {},
       "clean",
       "docs",
       {{"clean", "no inputs"}}},
      {"a task without inputs whose dependency is not affected",
       {"serve"},
       {"README.md"},
       {},
       "",
       "gen lint test serve",
       {}},
  };
  const auto tasks = project_tasks();
  Config config;
  // The plan is built from `config` and decided from `tasks`, so both must hold the same
  // definitions.
  config.tasks = tasks;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    auto plan = build_plan(config, test.requested, std::nullopt);
    // A failed ASSERT leaves the whole test, not just this case, which keeps the dereference of
    // `plan` below from reaching an empty result.
    ASSERT_TRUE(plan.has_value());
    auto decided = plan_affected(tasks, *plan, test.requested,
                                 ChangeSet{.files = test.files, .redefined = test.redefined});
    ASSERT_TRUE(decided.has_value()) << decided.error().message;
    EXPECT_EQ(joined(decided->run), test.run);
    EXPECT_EQ(joined(decided->not_affected), test.not_affected);
    EXPECT_EQ(decided->affected_by, test.affected_by);
  }
}

TEST(PlanAffected, AFileTheWalkLeavesOutAffectsOnlyATaskNamingIt) {
  std::map<std::string, TaskConfig> tasks;
  tasks["lint"] = task({"src/"});
  tasks["tool"] = task({"src/.tool.cfg"});
  // As the walk: a hidden component is left out unless a path input names it.
  auto left_out = [](std::string_view relative, const std::vector<std::string>& named) {
    // For src/.tool.cfg the "/." is found, so the answer rests on `named`: lint names only "src/"
    // and loses the file, while tool names the exact path and keeps it.
    return relative.find("/.") != std::string_view::npos &&
           std::find(named.begin(), named.end(), relative) == named.end();
  };
  // The plan is written out by hand, since neither task has dependencies to resolve.
  auto decided = plan_affected(tasks, {"lint", "tool"}, {"lint", "tool"},
                               ChangeSet{.files = {"src/.tool.cfg"}, .redefined = {}}, left_out);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(joined(decided->run), "tool");
  EXPECT_EQ(joined(decided->not_affected), "lint");
}

TEST(PlanAffected, AMalformedPatternIsAnError) {
  std::map<std::string, TaskConfig> tasks;
  // The bracket is never closed. The error has to reach the caller; a pattern that quietly matched
  // nothing would leave lint out of the run.
  tasks["lint"] = task({"src/[a"});
  EXPECT_FALSE(
      plan_affected(tasks, {"lint"}, {"lint"}, ChangeSet{.files = {"src/a"}, .redefined = {}})
          .has_value());
}

TEST(RedefinedTasks, NamesTasksThatDoSomethingElseOrAreNew) {
  Config before;
  // PORT and MODE get new values in `now`, and GONE disappears. The tasks below show which of
  // these changes reach a task that refers to them.
  before.vars = {{"PORT", "8000"}, {"MODE", "dev"}, {"GONE", "x"}};
  before.tasks["same"] = task({"src/"});
  before.tasks["cmd"] = task({});
  before.tasks["inputs"] = task({"src/"});
  before.tasks["shown"] = task({});
  before.tasks["gone"] = task({});
  before.tasks["port"] = task({});
  before.tasks["port"].cmd = "serve --port ${PORT}";
  before.tasks["mode"] = task({});
  // The text of this value stays the same in both configurations, but MODE goes from dev to test,
  // so the task gets a different environment and counts as redefined.
  before.tasks["mode"].env = {{"APP_MODE", "${MODE:-prod}"}};
  before.tasks["unset"] = task({});
  before.tasks["unset"].cmd = "echo ${GONE}";
  before.tasks["prefix"] = task({});
  // PORTS merely starts with PORT. It is set on neither side, so the new PORT value must not make
  // this task count as redefined.
  before.tasks["prefix"].cmd = "echo ${PORTS}";
  // Copied once the tasks above are complete, so that the edits below are the only differences
  // between the two.
  Config now = before;
  now.vars = {{"PORT", "9000"}, {"MODE", "test"}};
  // A task that exists only in `before` is not reported: the expected set has no "gone".
  now.tasks.erase("gone");
  now.tasks["cmd"].cmd = "pytest -x";
  now.tasks["inputs"].inputs.emplace_back("tests/");
  // A description and a hint change what is shown, not what the task does, so "shown" is not
  // expected either.
  now.tasks["shown"].description = "Says more";
  now.tasks["shown"].hint = "Try again";
  now.tasks["new"] = task({});
  EXPECT_EQ(redefined_tasks(before, now),
            (std::set<std::string>{"cmd", "inputs", "new", "port", "mode", "unset"}));
}

}  // namespace
}  // namespace vortan
