// `vortan init` run as a user would: the built program in temporary
// directories, checked by its output streams, exit status and the files it
// leaves. A table of small fixture projects (tests/e2e/init_fixtures) checks
// the written file against a golden file and that the result plans cleanly;
// one of them then runs for real against stub tools. The python template's
// release task is run for real in a git repository with a bare `origin`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/load.h"
#include "testing/pty.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunOutput;
using testing::TempDir;

RunOutput vortan(const std::vector<std::string>& args, const fs::path& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return testing::run_vortan(args, options);
}

std::unique_ptr<testing::PtyProcess> start_on_terminal(const std::vector<std::string>& args,
                                                       const fs::path& cwd) {
  testing::PtyOptions options;
  options.cwd = cwd;
  return testing::PtyProcess::start_vortan(args, options);
}

TEST(InitE2e, CreatesThenRefusesStandalone) {
  TempDir dir;
  const std::string hello = "[tasks.hello]\ncmd = \"echo 'Hello from Vortan!'\"\n";
  auto first = vortan({"init", "hello"}, dir.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "✔ Created vortan.toml\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(dir.read("vortan.toml"), hello);

  auto second = vortan({"init", "django"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: Vortan is already initialized (vortan.toml exists).\n");
  EXPECT_EQ(dir.read("vortan.toml"), hello);
}

TEST(InitE2e, AppendsToPyprojectThenRefuses) {
  const std::string pyproject = "[project]\nname = \"api\"\ndependencies = [\"FastAPI\"]\n";
  TempDir dir({{"pyproject.toml", pyproject}, {".venv/bin/", ""}, {"requirements.txt", ""}});
  auto first = vortan({"init", "auto"}, dir.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(
      first.out.starts_with("🚀 Auto-detected: fastapi\n✔ Updated pyproject.toml\n"
                            "  Detected : venv, pip, pyproject\n"))
      << first.out;
  EXPECT_TRUE(
      dir.read("pyproject.toml")
          .starts_with(pyproject + "\n\n[tool.vortan.tasks]\n[tool.vortan.tasks.format]\n"));

  std::string before = dir.read("pyproject.toml");
  auto second = vortan({"init", "python"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: Vortan is already initialized in pyproject.toml\n");
  EXPECT_EQ(dir.read("pyproject.toml"), before);
}

// A fixture project copied into a temporary directory, with stub tools: the
// ones named for `.venv/bin` inside it, the others in a directory of their
// own that is the only one on PATH besides the system's. Each stub appends
// its name and arguments to `calls.log` beside the project and succeeds; `uv`
// and `poetry` run what follows their `run`.
class FixtureProject {
 public:
  FixtureProject(const std::string& name, const std::vector<std::string>& venv_tools,
                 const std::vector<std::string>& path_tools) {
    fs::copy(fs::path(VORTAN_SOURCE_DIR) / "tests/e2e/init_fixtures" / name / "project", project(),
             fs::copy_options::recursive);
    for (const auto& tool : venv_tools) {
      stub(project() / ".venv/bin" / tool, tool);
    }
    for (const auto& tool : path_tools) {
      stub(dir_ / "bin" / tool, tool);
    }
  }

  fs::path project() const { return dir_ / "project"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path calls_log() const { return dir_ / "calls.log"; }
  std::string calls() const { return fs::exists(dir_ / "calls.log") ? dir_.read("calls.log") : ""; }

  RunOutput vortan(const std::vector<std::string>& args) const {
    RunOptions options;
    options.cwd = project();
    options.env = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}};
    return testing::run_vortan(args, options);
  }

 private:
  void stub(const fs::path& path, const std::string& tool) const {
    fs::create_directories(path.parent_path());
    std::string script =
        "#!/bin/sh\necho \"" + tool + " $*\" >> \"" + (dir_ / "calls.log").string() + "\"\n";
    if (tool == "uv" || tool == "poetry") {
      script += "if [ \"$1\" = run ]; then shift; exec \"$@\"; fi\n";
    }
    std::ofstream(path) << script << "exit 0\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  TempDir dir_;
};

// Where each fixture keeps its golden file: the file init writes, as a
// whole. VORTAN_UPDATE_GOLDEN=1 rewrites them from the current output.
void expect_golden(const std::string& name, const std::string& written, const std::string& got) {
  fs::path golden = fs::path(VORTAN_SOURCE_DIR) / "tests/e2e/init_fixtures" / name / written;
  if (std::getenv("VORTAN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, testing::read_file(golden)) << "golden file " << golden;
}

// The lines of init's report that name missing tools.
std::string missing_lines(const std::string& out) {
  std::string lines;
  for (std::size_t at = out.find("  Missing  : "); at != std::string::npos;
       at = out.find("  Missing  : ", at + 1)) {
    lines += out.substr(at, out.find('\n', at) + 1 - at);
  }
  return lines;
}

// For each kind of project, `init auto` picks the template, fills it in from
// what is there (the written file is the golden one) and the result plans
// cleanly: every program, input and working directory of `ci` exists. A tool
// is missing only when the task would not find it: a stub on PATH counts
// beside a virtual environment or a lockfile.
TEST(InitE2e, FixtureProjectsGetARunnableConfiguration) {
  struct Case {
    std::string name;
    std::vector<std::string> venv_tools;
    std::vector<std::string> path_tools;
    std::string detected;
    std::string written;  // vortan.toml or pyproject.toml
    std::string missing = {};
  };
  const Case cases[] = {
      {"flask", {"python", "flask", "pytest", "ruff"}, {}, "flask", "pyproject.toml"},
      // app.py with templates/ and static/ beside it, tools from .venv and PATH.
      {"flask-module", {"python", "flask", "pytest"}, {"ruff"}, "flask", "vortan.toml"},
      {"fastapi-src", {}, {"ruff", "pytest", "uvicorn"}, "fastapi", "vortan.toml"},
      // The framework named only by src/requirements.txt.
      {"fastapi-src-requirements", {}, {"ruff", "pytest", "uvicorn"}, "fastapi", "vortan.toml"},
      {"django", {"python", "ruff"}, {}, "django", "vortan.toml"},
      {"library", {"python", "ruff", "pytest"}, {}, "python", "pyproject.toml"},
      {"uv", {}, {"uv"}, "python", "pyproject.toml", "  Missing  : ruff (uv add --dev ruff)\n"},
      // A virtual workspace root with two members, one using the other.
      {"uv-workspace", {}, {"uv"}, "python", "pyproject.toml"},
      // pytest only on PATH, which the environment's interpreter can import.
      {"venv-system", {"python"}, {"ruff", "pytest"}, "python", "pyproject.toml"},
      {"nothing", {}, {"ruff"}, "python", "vortan.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureProject fixture(c.name, c.venv_tools, c.path_tools);
    auto init = fixture.vortan({"init", "auto"});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    EXPECT_TRUE(init.out.starts_with("🚀 Auto-detected: " + c.detected + "\n")) << init.out;
    EXPECT_NE(init.out.find("Nothing was run."), std::string::npos) << init.out;
    EXPECT_EQ(missing_lines(init.out), c.missing) << init.out;
    expect_golden(c.name, "golden." + c.written, testing::read_file(fixture.project() / c.written));

    auto plan = fixture.vortan({"run", "ci", "--dry-run"});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("ci"), std::string::npos) << plan.out;
    EXPECT_EQ(fixture.calls(), "") << "init or the dry run started a tool";
  }
}

// Right after init, `vortan run ci` is green: the checks and the tests ran,
// nothing rewrote the code, and a second run takes the checks from the cache.
TEST(InitE2e, CiRunsGreenRightAfterInit) {
  FixtureProject fixture("flask", {"python", "flask", "pytest", "ruff"}, {});
  ASSERT_EQ(fixture.vortan({"init", "auto"}).status, 0);

  auto first = fixture.vortan({"run", "ci", "--workers", "1"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("All checks passed."), std::string::npos) << first.out;
  std::string calls = fixture.calls();
  for (const char* want : {"ruff format --check .\n", "ruff check .\n", "pytest \n"}) {
    EXPECT_NE(calls.find(want), std::string::npos) << want << " in\n" << calls;
  }
  EXPECT_EQ(calls.find("ruff format .\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("flask"), std::string::npos) << calls;

  auto second = fixture.vortan({"run", "ci", "--workers", "1"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(fixture.calls(), calls) << "the checks ran again on unchanged files";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text;
}

// A Flask app's tests read its templates and static files: editing either
// runs them again, where before a broken template was reported cached.
TEST(InitE2e, EditingATemplateOrStaticFileRunsTheTestsAgain) {
  FixtureProject fixture("flask-module", {"python", "flask", "pytest"}, {"ruff"});
  ASSERT_EQ(fixture.vortan({"init", "auto"}).status, 0);
  auto first = fixture.vortan({"run", "test"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(fixture.calls(), "pytest \n") << "the tests wait for no check";
  ASSERT_EQ(fixture.vortan({"run", "test"}).status, 0);
  EXPECT_EQ(count_of(fixture.calls(), "pytest"), 1U) << "unchanged files ran the tests again";
  std::size_t want = 1;
  for (const char* file : {"templates/index.html", "static/style.css"}) {
    SCOPED_TRACE(file);
    append(fixture.project() / file, "\n<!-- edited -->\n");
    auto again = fixture.vortan({"run", "test"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(count_of(fixture.calls(), "pytest"), ++want) << again.out;
  }
}

// In a uv workspace each member's tests run in the member's directory, and
// an edit runs again the tests of the member edited and of the members that
// use it, not the others.
TEST(InitE2e, WorkspaceMemberTestsRunWhereTheirCodeChanged) {
  FixtureProject fixture("uv-workspace", {}, {"uv", "ruff"});
  std::ofstream(fixture.bin() / "pytest")
      << "#!/bin/sh\necho \"pytest in ${PWD##*/}\" >> \"" << fixture.calls_log().string() << "\"\n";
  fs::permissions(fixture.bin() / "pytest", fs::perms::owner_all);
  ASSERT_EQ(fixture.vortan({"init", "auto"}).status, 0);
  auto first = fixture.vortan({"run", "ci", "--workers", "1"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(count_of(fixture.calls(), "pytest in api\n"), 1U) << fixture.calls();
  EXPECT_EQ(count_of(fixture.calls(), "pytest in core\n"), 1U) << fixture.calls();

  struct Step {
    const char* edited;
    std::size_t api_runs;
    std::size_t core_runs;
  };
  const Step steps[] = {
      {"packages/api/src/acme_api/__init__.py", 2, 1},
      {"packages/core/src/acme_core/__init__.py", 3, 2},
      {"packages/core/tests/test_core.py", 3, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.edited);
    append(fixture.project() / step.edited, "\n# edited\n");
    auto run = fixture.vortan({"run", "test-acme-api", "test-acme-core", "--workers", "1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_of(fixture.calls(), "pytest in api\n"), step.api_runs) << fixture.calls();
    EXPECT_EQ(count_of(fixture.calls(), "pytest in core\n"), step.core_runs) << fixture.calls();
  }
}

// Inside a configured project, init refuses (a second configuration below the
// first would silently take over that subtree) unless told --here.
TEST(InitE2e, RefusesBelowAConfiguredProjectUnlessHere) {
  FixtureProject fixture("fastapi-src", {}, {"ruff", "pytest", "uvicorn"});
  ASSERT_EQ(fixture.vortan({"init", "auto"}).status, 0);
  RunOptions options;
  options.cwd = fixture.project() / "src";

  auto refused = testing::run_vortan({"init", "auto"}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: This directory already belongs to the project configured in " +
                (fs::canonical(fixture.project()) / "vortan.toml").string() +
                "; run vortan from there, or use 'vortan init --here' to configure this "
                "directory as a project of its own.\n");
  EXPECT_FALSE(fs::exists(fixture.project() / "src/vortan.toml"));

  auto here = testing::run_vortan({"init", "--here", "python"}, options);
  EXPECT_EQ(here.status, 0) << here.out << here.err;
  EXPECT_TRUE(fs::exists(fixture.project() / "src/vortan.toml"));
}

TEST(InitE2e, PromptWithoutTerminalWritesNothing) {
  TempDir dir;
  auto result = vortan({"init"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: The input device is not a TTY\n");
  EXPECT_FALSE(fs::exists(dir / "vortan.toml"));
}

// On a terminal the prompt lists the templates; typing filters them and
// Enter picks, while Esc cancels without writing anything.
TEST(InitE2e, InteractivePromptOnATerminal) {
  {
    TempDir dir;
    auto pty = start_on_terminal({"init"}, dir.path());
    ASSERT_NE(pty, nullptr);
    ASSERT_TRUE(pty->wait_for_screen("Choose a project template:")) << pty->screen().text();
    ASSERT_TRUE(pty->wait_for_screen("django     - Django project")) << pty->screen().text();
    pty->write("flask");
    ASSERT_TRUE(pty->wait_until([&] {
      return pty->screen().text().find("fastapi    -") == std::string::npos;
    })) << pty->screen().text();
    pty->write("\r");
    EXPECT_EQ(pty->wait_exit(), 0) << pty->screen().text();
    EXPECT_NE(dir.read("vortan.toml").find("# - serve: no Flask app was found"), std::string::npos);
  }
  {
    TempDir dir;
    auto pty = start_on_terminal({"init"}, dir.path());
    ASSERT_NE(pty, nullptr);
    ASSERT_TRUE(pty->wait_for_screen("Choose a project template:")) << pty->screen().text();
    pty->write("\x1b");
    EXPECT_EQ(pty->wait_exit(), 1);
    EXPECT_NE(pty->output().find("Operation was canceled by the user"), std::string::npos)
        << pty->output();
    EXPECT_FALSE(fs::exists(dir / "vortan.toml"));
  }
}

// A git repository whose pyproject.toml got the python template, with a bare
// repository as its `origin`.
class ReleaseTaskE2e : public ::testing::Test {
 protected:
  static constexpr const char* k_pyproject =
      "[project]\n"
      "name = \"demo\"\n"
      "version = \"0.1.0\"\n"
      "requires-python = \">=3.11\"\n"
      "\n"
      "[tool.ruff]\n"
      "target-version = \"py311\"\n"
      "line-length = 88\n";

  void SetUp() override {
    ASSERT_EQ(git({"init", "-q", "--bare", "-b", "main", "origin.git"}, dir_.path()).status, 0);
    ASSERT_EQ(git({"init", "-q", "-b", "main", "repo"}, dir_.path()).status, 0);
    ASSERT_EQ(git({"remote", "add", "origin", "../origin.git"}, repo()).status, 0);
    dir_.write("repo/pyproject.toml", k_pyproject);
    auto init = testing::run_vortan({"init", "python"}, options());
    ASSERT_EQ(init.status, 0) << init.err;
    ASSERT_EQ(git({"add", "pyproject.toml"}, repo()).status, 0);
    ASSERT_EQ(git({"commit", "-q", "-m", "start"}, repo()).status, 0);
    ASSERT_EQ(git({"push", "-q", "origin", "main"}, repo()).status, 0);
    initialised_ = dir_.read("repo/pyproject.toml");
  }

  fs::path repo() const { return dir_ / "repo"; }

  RunOptions options() const {
    RunOptions options;
    options.cwd = repo();
    options.env = {
        {"GIT_AUTHOR_NAME", "Release Bot"},    {"GIT_AUTHOR_EMAIL", "bot@example.invalid"},
        {"GIT_COMMITTER_NAME", "Release Bot"}, {"GIT_COMMITTER_EMAIL", "bot@example.invalid"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},    {"GIT_CONFIG_NOSYSTEM", "1"}};
    return options;
  }

  RunOutput git(const std::vector<std::string>& args, const fs::path& cwd) const {
    auto run = options();
    run.cwd = cwd;
    return testing::run_program("git", args, run);
  }

  std::string release_cmd() const {
    auto config = load_config_with_user_file(
        {.kind = ConfigSource::Kind::Pyproject, .path = repo() / "pyproject.toml"}, std::nullopt);
    return config ? config->tasks.at("release").cmd : "";
  }

  RunOutput run_cmd(const std::string& line) const {
    return testing::run_program("sh", {"-c", line}, options());
  }

  // The pyproject as it must be after releasing `version`: only the project's
  // version line differs.
  std::string released(const std::string& version) const {
    std::string want = initialised_;
    auto at = want.find("version = \"0.1.0\"");
    want.replace(at, 17, "version = \"" + version + "\"");
    return want;
  }

  void expect_released(const std::string& version) const {
    EXPECT_EQ(dir_.read("repo/pyproject.toml"), released(version));
    EXPECT_EQ(git({"log", "-1", "--format=%s"}, repo()).out,
              "chore: bump version to " + version + "\n");
    EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=no"}, repo()).out, "");
    EXPECT_EQ(git({"tag"}, repo()).out, version + "\n");
    // Publishing stays the user's step: origin has neither the tag nor the
    // commit.
    EXPECT_EQ(git({"tag"}, dir_ / "origin.git").out, "");
    EXPECT_EQ(git({"rev-parse", "main"}, dir_ / "origin.git").out,
              git({"rev-parse", "HEAD~1"}, repo()).out);
  }

  void expect_untouched() const {
    EXPECT_EQ(dir_.read("repo/pyproject.toml"), initialised_);
    EXPECT_EQ(git({"rev-list", "--count", "HEAD"}, repo()).out, "1\n");
    EXPECT_EQ(git({"tag"}, repo()).out, "");
  }

  TempDir dir_;
  std::string initialised_;
};

// The command as the runner hands it to the shell: the version appended
// after one space.
TEST_F(ReleaseTaskE2e, SetsOnlyTheProjectVersionCommitsAndTagsWithoutPushing) {
  std::string cmd = release_cmd();
  ASSERT_TRUE(cmd.starts_with("sh ")) << cmd;
  auto result = run_cmd(cmd + " v1.2.3");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  expect_released("v1.2.3");
}

TEST_F(ReleaseTaskE2e, RefusesWithoutAVersion) {
  auto result = run_cmd(release_cmd());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "usage: vortan run release -- <version>\n");
  expect_untouched();
}

TEST_F(ReleaseTaskE2e, ThroughTheRunner) {
  auto without = testing::run_vortan({"run", "release"}, options());
  EXPECT_EQ(without.status, 2) << without.out << without.err;
  EXPECT_NE(without.err.find("usage: vortan run release -- <version>\n"), std::string::npos)
      << without.err;
  expect_untouched();

  auto with = testing::run_vortan({"run", "release", "--", "v1.2.3"}, options());
  ASSERT_EQ(with.status, 0) << with.out << with.err;
  expect_released("v1.2.3");
}

}  // namespace
}  // namespace vortan
