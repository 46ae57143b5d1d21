/*
 * Checks which requested tasks a set of changed files re-runs, and when collected changes are
 * ready as a batch. Apart from one test that needs a .gitignore on disk, paths are plain text
 * under a fixed root and need not exist. Results are compared as whole lists, so order and repeats
 * count as well as membership. The debouncer gets made-up time points, so no test sleeps.
 */
#include "watch/affected.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path k_root = "/work/app";

// Indexing the map creates the task; outputs and dependencies keep their defaults until a test
// sets them on the returned config.
Config config_with(const std::map<std::string, std::vector<std::string>>& inputs) {
  Config config;
  for (const auto& [name, task_inputs] : inputs) {
    config.tasks[name].cmd = "true";
    config.tasks[name].inputs = task_inputs;
  }
  return config;
}

TEST(AffectedTasks, MatchesChangedPathsAgainstInputsByWholeComponents) {
  // The inputs spell their paths in different ways on purpose. "/work/app/etc" is cut down to
  // "etc" before the selector is compiled, and the doubled backslashes reach the code as
  // data\[1\].csv, which names the file data[1].csv.
  const Config config = config_with({
      {"test", {"src/", "tests"}},
      {"lint", {"./x.py"}},
      {"all", {"."}},
      {"docs", {"docs/**/*.md", "README.md"}},
      {"nested", {"./lib/./core/"}},
      {"absolute", {"/work/app/etc"}},
      {"data", {"data\\[1\\].csv"}},
  });
  struct Case {
    std::string name;
    std::vector<std::string> requested;
    std::vector<fs::path> changed;
    std::vector<std::string> want;
  };
  // Changes are made relative first: /work/app/src2/a.py becomes src2/a.py, whose first component
  // is not src, and the root itself becomes an empty string, which only "." covers. A path outside
  // the root is dropped at that point, so even "." has nothing left to match. An unknown name such
  // as ghost has no watched tasks and therefore never hits.
  const std::vector<Case> cases = {
      {"file below a directory input with a trailing slash",
       {"test", "lint"},
       {"/work/app/src/app.py"},
       {"test"}},
      {"input written with ./ names the file", {"test", "lint"}, {"/work/app/x.py"}, {"lint"}},
      {"a path is at or below itself", {"test"}, {"/work/app/tests"}, {"test"}},
      {"\".\" covers the whole project", {"all", "test"}, {"/work/app/anything/at/all"}, {"all"}},
      {"the root itself is covered by \".\" only", {"all", "test"}, {"/work/app"}, {"all"}},
      {"a name sharing a prefix is another component",
       {"test", "lint"},
       {"/work/app/src2/a.py", "/work/app/tests_old/b.py", "/work/app/x.pyc"},
       {}},
      {"outside the root never matches", {"all"}, {"/work/app2/src/a.py", "/elsewhere"}, {}},
      {"a file matching a glob input", {"docs"}, {"/work/app/docs/guide/a.md"}, {"docs"}},
      {"a file the glob does not match", {"docs"}, {"/work/app/docs/guide/a.txt"}, {}},
      {"an escaped metacharacter names the file", {"data"}, {"/work/app/data[1].csv"}, {"data"}},
      {"path input beside a wildcard", {"docs"}, {"/work/app/README.md"}, {"docs"}},
      {"dot components in the input are dropped",
       {"nested"},
       {"/work/app/lib/core/m.py"},
       {"nested"}},
      {"absolute input inside the root", {"absolute"}, {"/work/app/etc/conf"}, {"absolute"}},
      {"unrequested task is not run", {"lint"}, {"/work/app/src/app.py"}, {}},
      {"missing task is skipped", {"ghost", "test"}, {"/work/app/src/a.py"}, {"test"}},
      {"request order, each name once",
       {"lint", "test", "all", "test"},
       {"/work/app/src/a.py", "/work/app/x.py", "/work/app/src/b.py"},
       {"lint", "test", "all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(affected_tasks(config, c.requested, c.changed, k_root), c.want);
  }
}

// A change counts only where the fingerprint would look: not under a hidden
// or ignored directory, unless an input names that place itself.
// A task that writes its declared output inside its own inputs is not run
// again by that write; another task reading the file is.
TEST(AffectedTasks, ATasksOwnOutputsDoNotTriggerIt) {
  Config config = config_with({{"migrate", {"."}}, {"serve", {"db.sqlite3"}}});
  config.tasks["migrate"].outputs = {"db.sqlite3"};
  // "." covers the database, but migrate declares it as an output, so its own write is left out.
  // Outputs are gathered per requested name from its plan; serve does not depend on migrate here,
  // so for serve the same file is an ordinary input.
  EXPECT_EQ(affected_tasks(config, {"migrate", "serve"}, {k_root / "db.sqlite3"}, k_root, {}),
            std::vector<std::string>{"serve"});
  EXPECT_EQ(affected_tasks(config, {"migrate", "serve"}, {k_root / "app.py"}, k_root, {}),
            std::vector<std::string>{"migrate"});
}

// A server has no inputs of its own: what it runs on is what the tasks it
// depends on read. What those tasks write (the database a migration
// creates) is the run's own doing and starts nothing.
TEST(AffectedTasks, InputsOfEveryDependencyAffectTheTaskThatNeedsThem) {
  Config config = config_with({{"migrate", {"app/settings.py", "app/migrations/"}},
                               {"seed", {"fixtures/"}},
                               {"serve", {}},
                               {"report", {"db.sqlite3"}},
                               {"lint", {"app/"}},
                               {"broken", {"src/"}}});
  config.tasks["migrate"].outputs = {"db.sqlite3"};
  config.tasks["seed"].depends_on = {"migrate"};
  config.tasks["serve"].depends_on = {"seed"};
  config.tasks["broken"].depends_on = {"ghost"};
  EXPECT_EQ(watched_tasks(config, "serve"), (std::vector<std::string>{"migrate", "seed", "serve"}));
  // The unknown dependency makes the plan fail, and the fallback is the task alone, so its own
  // inputs stay watched.
  EXPECT_EQ(watched_tasks(config, "broken"), std::vector<std::string>{"broken"});
  EXPECT_EQ(watched_tasks(config, "ghost"), std::vector<std::string>{});

  struct Case {
    std::string name;
    std::vector<std::string> requested;
    std::string changed;  // relative to the root
    std::vector<std::string> want;
  };
  // Only the requested name is returned, whichever task of its plan was hit:
  // app/migrations/0002.py is an input of migrate, reached from serve through seed, and the result
  // is serve. report has no dependencies, so migrate's outputs are not held against it.
  const std::vector<Case> cases = {
      {"an input of a direct dependency", {"serve", "lint"}, "fixtures/users.json", {"serve"}},
      {"an input two steps away", {"serve"}, "app/migrations/0002.py", {"serve"}},
      {"both need it, each named once",
       {"lint", "serve", "lint"},
       "app/settings.py",
       {"lint", "serve"}},
      {"an input of no task it depends on", {"serve", "lint"}, "app/views.py", {"lint"}},
      {"an output the run writes", {"serve"}, "db.sqlite3", {}},
      {"that output read by a task outside the run", {"serve", "report"}, "db.sqlite3", {"report"}},
      {"a dependency that cannot be planned", {"broken"}, "src/a.py", {"broken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(affected_tasks(config, c.requested, {k_root / c.changed}, k_root), c.want);
  }
}

TEST(AffectedTasks, HiddenAndIgnoredChangesCountOnlyWhenNamed) {
  testing::TempDir dir({{".git/HEAD", ""}, {".gitignore", "build/\n*.pyc\n"}, {"src/", ""}});
  const Config config = config_with({
      {"py", {"src/**/*.py"}},
      {"src", {"src/"}},
      {"lint", {".flake8", ".github/workflows/"}},
      {"schema", {"build/schema.json"}},
  });
  const std::vector<std::string> all = {"py", "src", "lint", "schema"};
  struct Case {
    const char* changed;  // relative to the project
    std::vector<std::string> want;
  };
  // A change must be selected by an input and also survive the walk's rules. src/.cache/x.py
  // matches both src inputs but lies in a hidden directory that none of them names. build/ is
  // ignored, yet build/schema.json counts because an input names that very file, while
  // build/other.json does not.
  const Case cases[] = {
      {"src/app/x.py", {"py", "src"}},
      {"src/.cache/x.py", {}},
      {"src/app/x.pyc", {}},
      {"src/app/gone.py", {"py", "src"}},  // removed files need not exist
      {".flake8", {"lint"}},
      {".github/workflows/ci.yml", {"lint"}},
      {".github/CODEOWNERS", {}},
      {"build/schema.json", {"schema"}},
      {"build/other.json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    EXPECT_EQ(affected_tasks(config, all, {dir / c.changed}, dir.path()), c.want);
  }
}

TEST(AffectedTasks, ProjectChangesKeepPathsInsideTheRootOutsideTheStateDirectory) {
  const std::vector<fs::path> changed = {
      "/work/app/src/a.py",  "/work/app2/b.py", "/work/app/.vortan/cache/test.hash",
      "/work/app/.vortanrc", "/work",           "/work/app",
      "/work/app/src/a.py",
  };
  // The root is given with a trailing slash, which has to be stripped: as a path it would end in
  // an empty component that /work/app/src/a.py lacks. .vortanrc stays because whole components are
  // compared with .vortan, and the repeated path stays because removing repeats is the debouncer's
  // job.
  EXPECT_EQ(project_changes(changed, "/work/app/"),
            (std::vector<fs::path>{"/work/app/src/a.py", "/work/app/.vortanrc", "/work/app",
                                   "/work/app/src/a.py"}));
}

TEST(AffectedTasks, ConfigurationChangeIsRecognisedByTheEndOfThePath) {
  struct Case {
    std::vector<fs::path> changed;
    bool want;
  };
  // One match among the paths is enough, and the directory plays no part, so a vendored
  // pyproject.toml counts as well. An empty list gives false.
  const std::vector<Case> cases = {
      {{"/work/app/src/a.py", "/work/app/vortan.toml"}, true},
      {{"/work/app/pyproject.toml"}, true},
      {{"/work/app/vendor/pkg/pyproject.toml"}, true},
      {{"/work/app/vortan.toml.swp"}, false},
      {{"/work/app/setup.cfg"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The check for empty comes first because back() on an empty vector is undefined.
    SCOPED_TRACE(c.changed.empty() ? "none" : c.changed.back().string());
    EXPECT_EQ(touches_config_file(c.changed), c.want);
  }
}

TEST(Debouncer, FiresOnlyAfterAQuietPeriodFollowingTheLastChange) {
  using Clock = Debouncer::Clock;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool change;  // a change event at this moment, or a check whether to fire
    bool want_fire;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The wait is measured from the latest change and its limit is inclusive. In the burst the last
  // change is at 400 ms, so 650 ms gives 250 of quiet and holds, while 700 ms gives exactly 300
  // and fires.
  const std::vector<Case> cases = {
      {"nothing pending never fires", {{0ms, false, false}, {5000ms, false, false}}},
      {"one change fires at exactly 300 ms of quiet",
       {{0ms, true, false}, {100ms, false, false}, {299ms, false, false}, {300ms, false, true}}},
      {"a burst fires once, after its last change",
       {{0ms, true, false},
        {200ms, true, false},
        {400ms, true, false},
        {650ms, false, false},
        {700ms, false, true}}},
      {"the quiet time counts from the last change, not from the start",
       {{1000ms, true, false}, {1200ms, false, false}, {1300ms, false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Debouncer debouncer(t0);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      if (step.change) {
        // The path is the same each time, so a repeat adds nothing to the pending list but must
        // still restart the quiet period.
        debouncer.on_event({"/p/a"}, t0 + step.at);
      }
      // Also checked right after a change, when no time has passed and the answer must be false.
      EXPECT_EQ(debouncer.should_fire(t0 + step.at), step.want_fire);
    }
  }
}

TEST(Debouncer, TakeHandsOverEachPathOnceAndEmptiesThePendingList) {
  using Clock = Debouncer::Clock;
  const Clock::time_point t0{};
  Debouncer debouncer(t0);
  debouncer.on_event({"/p/a", "/p/b"}, t0);
  debouncer.on_event({"/p/c", "/p/a"}, t0 + 10ms);
  // The second event moved the last change to 10 ms, so 390 ms of quiet have passed here.
  ASSERT_TRUE(debouncer.should_fire(t0 + 400ms));

  EXPECT_EQ(debouncer.take(), (std::vector<fs::path>{"/p/a", "/p/b", "/p/c"}));
  EXPECT_TRUE(debouncer.idle());
  // The quiet period is long over; only the empty pending list keeps this false.
  EXPECT_FALSE(debouncer.should_fire(t0 + 10s));

  // A path handed over before is collected again in the next batch.
  debouncer.on_event({"/p/a"}, t0 + 20s);
  // Works only because take() also clears the set of seen paths; otherwise /p/a would be treated
  // as a repeat and this batch would be empty.
  EXPECT_EQ(debouncer.take(), std::vector<fs::path>{"/p/a"});
}

}  // namespace
}  // namespace vortan
