/*
 * Checks render_template by its results: each test builds ProjectFacts by hand, renders a template
 * and compares both the tasks and the lists of what was left out or missing. The rendered body is
 * not compared as text; tasks_of writes it to a temporary file and reads it back through the
 * configuration loader, so a body that does not parse fails the test too. The cases are tables
 * that go through one loop, with a trace naming the case that failed. What a case expects depends
 * closely on which tools its facts call installed, so these are set explicitly before rendering.
 */
#include "tools/templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "config/load.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::TempDir;
using Names = std::vector<std::string>;

// The tasks of a rendered template, as the configuration reader sees them.
std::map<std::string, TaskConfig> tasks_of(const RenderedTemplate& rendered) {
  // The loader reads from disk, so the body has to exist as a file first. The directory lives as
  // long as this function, which is long enough because the tasks are returned by value.
  TempDir dir({{"vortan.toml", rendered.body}});
  auto config = load_config_with_user_file(
      ConfigSource{.kind = ConfigSource::Kind::Standalone, .path = dir / "vortan.toml"},
      std::nullopt);
  // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns a
  // map. The failure is recorded with the rendered body, and the early return below keeps the
  // error result from being dereferenced.
  EXPECT_TRUE(config) << (config ? "" : config.error().message) << "\n" << rendered.body;
  if (!config) {
    // With no tasks, the callers' ASSERT_TRUE on the task name stops the test before they call
    // at().
    return {};
  }
  return config->tasks;
}

// Replaces the installed list rather than adding to it, so a list set by a case would be lost.
// With these tools present, the shape cases can expect nothing to be missing.
ProjectFacts with_tools(ProjectFacts facts) {
  facts.installed = {"ruff", "pytest", "flask", "uvicorn", "python"};
  return facts;
}

// What tasks a project of each shape gets: the tests read the data
// directories beside the code and wait for nothing but what they need, `ci`
// waits for every check and test, pytest's "no tests collected" passes only
// while there are no test files, and a uv workspace gets its members' code
// linted and a test task per member in the member's directory.
TEST(Templates, TasksFollowTheProjectShape) {
  // The three members differ in what decides their test task: core has tests with files in them,
  // api has a tests directory without test files and uses core, and docs has no tests directory.
  WorkspaceMember core{.name = "core",
                       .dir = "packages/core/",
                       .code = {"packages/core/src/"},
                       .tests = "packages/core/tests/",
                       .has_test_files = true,
                       .uses = {}};
  WorkspaceMember api{.name = "api",
                      .dir = "packages/api/",
                      .code = {"packages/api/api/"},
                      .tests = "packages/api/tests/",
                      .has_test_files = false,
                      .uses = {"core"}};
  WorkspaceMember docs{.name = "docs",
                       .dir = "packages/docs/",
                       .code = {"packages/docs/src/"},
                       .tests = std::nullopt,
                       .has_test_files = false,
                       .uses = {}};

  // One expected task. Empty inputs mean that they are not compared, but the other fields are
  // compared even at their defaults: leaving out allow_exit_codes or cwd asserts that the task
  // sets none.
  struct Want {
    std::string task;
    Names inputs;
    Names depends_on;
    std::vector<int> allow_exit_codes = {};
    std::string cwd = {};
  };
  // A case lists only the tasks it cares about. Further tasks in the rendering do not fail it
  // unless they are named in absent.
  struct Case {
    const char* name;
    std::string template_name;
    ProjectFacts facts;
    std::vector<Want> want;
    Names absent = {};
    Names left_out = {};  // the test tasks left out
  };
  // In the uv workspace case, test-api reads packages/core/src/ because api uses core, but not
  // core's tests, and it accepts exit code 5 because api has no test files. docs yields no task,
  // so ci waits for test-api and test-core alone. In the src/tests/ case the tests lie inside
  // src/, so src/ is the single input. The initialisers must name the fields in the order
  // ProjectFacts declares them.
  const Case cases[] = {
      {"flask module with templates and static beside it",
       "flask",
       with_tools({.code = {"app.py"},
                   .tests = "tests/",
                   .has_test_files = true,
                   .data_dirs = {"templates/", "static/"},
                   .config_files = {"pyproject.toml"},
                   .flask_app = "app"}),
       {{"lint", {"app.py", "tests/", "pyproject.toml"}, {}},
        {"test", {"app.py", "tests/", "templates/", "static/", "pyproject.toml"}, {}},
        {"ci", {}, {"check-format", "lint", "test"}}}},
      {"a tests directory without test files yet",
       "python",
       with_tools({.code = {"src/"}, .tests = "src/tests/", .has_test_files = false}),
       {{"test", {"src/"}, {}, {0, 5}}}},
      {"no tests directory: no test task",
       "fastapi",
       with_tools({.code = {"main.py"}}),
       {{"ci", {}, {"check-format", "lint"}}},
       {"test"},
       {"test: no tests directory (tests/ or test/) was found"}},
      {"django tests wait for collectstatic only",
       "django",
       with_tools({.framework = Framework::Django,
                   .code = {"manage.py", "site/"},
                   .data_dirs = {"templates/", "locale/"},
                   .django_manifest_static = true}),
       {{"test", {"manage.py", "site/", "templates/", "locale/"}, {"collectstatic"}},
        {"ci", {}, {"check-format", "lint", "test"}}}},
      {"uv workspace root without code of its own",
       "python",
       with_tools({.runner = ToolRunner::Uv,
                   .uv_lock = true,
                   .members = {api, core, docs},
                   .config_files = {"pyproject.toml"}}),
       {{"lint",
         {"packages/api/api/", "packages/api/tests/", "packages/core/src/", "packages/core/tests/",
          "packages/docs/src/", "pyproject.toml", "packages/api/pyproject.toml",
          "packages/core/pyproject.toml", "packages/docs/pyproject.toml"},
         {}},
        {"test-api",
         {"packages/api/api/", "packages/api/tests/", "packages/core/src/",
          "packages/api/pyproject.toml", "pyproject.toml"},
         {},
         {0, 5},
         "packages/api"},
        {"test-core",
         {"packages/core/src/", "packages/core/tests/", "packages/core/pyproject.toml",
          "pyproject.toml"},
         {},
         {},
         "packages/core"},
        {"ci", {}, {"check-format", "lint", "test-api", "test-core"}}},
       {"test", "test-docs"},
       {"test-docs: no tests directory in packages/docs/"}},
      {"workspace root with tests of its own",
       "python",
       with_tools({.code = {"app/"}, .tests = "tests/", .has_test_files = true, .members = {core}}),
       {{"test", {"app/", "tests/", "packages/core/src/"}, {}},
        {"ci", {}, {"check-format", "lint", "test", "test-core"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rendered = render_template(c.template_name, c.facts);
    auto tasks = tasks_of(rendered);
    for (const auto& want : c.want) {
      SCOPED_TRACE(want.task);
      // at() below would throw on a missing task. A failure here leaves the whole test, so later
      // cases do not run.
      ASSERT_TRUE(tasks.contains(want.task)) << rendered.body;
      const TaskConfig& task = tasks.at(want.task);
      // The ci entries leave their inputs empty and are checked by what they depend on.
      if (!want.inputs.empty()) {
        EXPECT_EQ(task.inputs, want.inputs);
      }
      EXPECT_EQ(task.depends_on, want.depends_on);
      EXPECT_EQ(task.allow_exit_codes, want.allow_exit_codes);
      EXPECT_EQ(task.cwd, want.cwd);
    }
    for (const auto& name : c.absent) {
      EXPECT_FALSE(tasks.contains(name)) << name;
    }
    // Tasks other than tests may be left out as well, for example a serve task without an app.
    // Only lines starting with "test" are kept, so such a reason does not have to be listed in the
    // case.
    Names tests_left_out;
    std::copy_if(rendered.left_out.begin(), rendered.left_out.end(),
                 std::back_inserter(tests_left_out),
                 [](const std::string& line) { return line.starts_with("test"); });
    EXPECT_EQ(tests_left_out, c.left_out);
    EXPECT_EQ(rendered.missing, Names{});
  }
}

// A missing tool's hint installs it from where the project declares it, and
// only an undeclared one is added; a tool the task finds is not missing.
TEST(Templates, HintsFollowWhatTheProjectDeclares) {
  using Kind = Declaration::Kind;
  // One set of facts for each way of running tools; path sets no runner and so uses the default.
  // None of them lists installed tools, because the loop below does that.
  ProjectFacts uv{.runner = ToolRunner::Uv, .uv_lock = true, .code = {"app/"}, .tests = "tests/"};
  ProjectFacts venv{
      .runner = ToolRunner::Venv, .venv = ".venv", .code = {"app/"}, .tests = "tests/"};
  ProjectFacts path{.code = {"app/"}, .tests = "tests/"};
  ProjectFacts poetry{
      .runner = ToolRunner::Poetry, .poetry_lock = true, .code = {"app/"}, .tests = "tests/"};
  // Fills in the name pytest, which is why the cases pass an empty one. flask is declared first
  // and in another way, so a hint built from the first declaration would be built from the wrong
  // one.
  auto declaring = [](ProjectFacts facts, Declaration declaration) {
    declaration.name = "pytest";
    facts.declared = {{.name = "flask", .kind = Kind::Project}, declaration};
    return facts;
  };
  struct Case {
    const char* name;
    ProjectFacts facts;
    std::optional<std::string> want;
  };
  const std::string declared = "pytest is declared but not installed; install it with: ";
  // The dev group needs no flag because uv sync includes it by default, while the group test has
  // to be named. The extra is quoted because a shell could take the brackets for a pattern. In the
  // last case the group name holds an escape byte, so the expected command names no group and
  // installs all of them.
  const Case cases[] = {
      {"undeclared under uv", uv, "pytest is not installed; add it with: uv add --dev pytest"},
      {"undeclared in a venv", venv,
       "pytest is not installed; add it with: .venv/bin/python -m pip install pytest"},
      {"uv's dev group", declaring(uv, {.name = {}, .kind = Kind::Group, .group = "dev"}),
       declared + "uv sync"},
      {"another uv group", declaring(uv, {.name = {}, .kind = Kind::Group, .group = "test"}),
       declared + "uv sync --group test"},
      {"an extra in a venv", declaring(venv, {.name = {}, .kind = Kind::Extra, .group = "test"}),
       declared + ".venv/bin/python -m pip install -e '.[test]'"},
      {"a requirements file",
       declaring(path,
                 {.name = {}, .kind = Kind::Requirements, .file = "src/requirements-dev.txt"}),
       declared + "python3 -m pip install -r src/requirements-dev.txt"},
      {"a poetry group",
       declaring(poetry, {.name = {}, .kind = Kind::PoetryGroup, .group = "lint"}),
       declared + "poetry install --with lint"},
      {"a group name that is no plain name",
       declaring(uv, {.name = {}, .kind = Kind::Group, .group = "x\x1b[2J"}),
       declared + "uv sync --all-extras --all-groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFacts facts = c.facts;
    // pytest is absent here, which makes it the one tool reported as missing; ruff and python are
    // present so that they add no entries.
    facts.installed = {"ruff", "python"};
    auto rendered = render_template("python", facts);
    auto tasks = tasks_of(rendered);
    ASSERT_TRUE(tasks.contains("test"));
    EXPECT_EQ(tasks.at("test").hint, c.want);
    // The expected entry is the command after the first ": " of the hint, in brackets: "pytest is
    // not installed; add it with: uv add --dev pytest" gives "pytest (uv add --dev pytest)". Each
    // case therefore needs a hint that contains ": " before its command.
    EXPECT_EQ(rendered.missing, Names{"pytest (" + c.want->substr(c.want->find(": ") + 2) + ")"});
  }
}

// pytest found on PATH but not in the environment runs through the
// environment's interpreter when the environment sees the system's packages,
// so that it imports the project's own.
TEST(Templates, PytestOutsideTheEnvironmentRunsThroughItsInterpreter) {
  // Both settings run with otherwise equal facts, so a difference in the command can come only
  // from the system packages setting.
  for (bool system_site : {true, false}) {
    SCOPED_TRACE(system_site);
    // pytest is listed both as installed and as outside the environment: it can be run, but it
    // does not belong to .venv.
    ProjectFacts facts{.runner = ToolRunner::Venv,
                       .venv = ".venv",
                       .code = {"app/"},
                       .tests = "tests/",
                       .venv_system_site_packages = system_site,
                       .installed = {"ruff", "pytest", "python"},
                       .outside_venv = {"pytest"}};
    auto rendered = render_template("python", facts);
    auto tasks = tasks_of(rendered);
    ASSERT_TRUE(tasks.contains("test"));
    // Without the system's packages the environment's interpreter could not import this pytest, so
    // the bare command is expected then.
    EXPECT_EQ(tasks.at("test").cmd, system_site ? "python -m pytest" : "pytest");
    EXPECT_EQ(tasks.at("test").hint, std::nullopt);
    EXPECT_EQ(rendered.missing, Names{});
  }
}

}  // namespace
}  // namespace vortan
