// `vortan init` run as a user would: the built program in temporary
// directories, checked by its output streams, exit status and the files it
// leaves. The python template's release task is run for real against a local
// bare repository standing in for `origin`.
#include <gtest/gtest.h>

#include <filesystem>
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
  auto first = vortan({"init", "flask"}, dir.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "✔ Created vortan.toml\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(dir.read("vortan.toml"), "[tasks.run]\ncmd = \"flask run\"\ninputs = [\"app/\"]\n");

  auto second = vortan({"init", "django"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: Vortan is already initialized (vortan.toml exists).\n");
  EXPECT_EQ(dir.read("vortan.toml"), "[tasks.run]\ncmd = \"flask run\"\ninputs = [\"app/\"]\n");
}

TEST(InitE2e, AppendsToPyprojectThenRefuses) {
  const std::string pyproject = "[project]\nname = \"api\"\ndependencies = [\"FastAPI\"]\n";
  TempDir dir({{"pyproject.toml", pyproject}, {".venv/", ""}, {"requirements.txt", ""}});
  auto first = vortan({"init", "auto"}, dir.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out,
            "🚀 Auto-detected: fastapi\n✔ Updated pyproject.toml\n"
            "  Detected : venv, pip, pyproject\n");
  EXPECT_EQ(dir.read("pyproject.toml"), pyproject +
                                            "\n\n[tool.vortan.tasks]\n"
                                            "[tool.vortan.tasks.run]\n"
                                            "cmd = \"uvicorn app.main:app --reload\"\n"
                                            "inputs = [\"app/\"]\n\n"
                                            "[tool.vortan.tasks.test]\n"
                                            "cmd = \"pytest\"\n"
                                            "inputs = [\"app/\", \"tests/\"]\n\n");

  std::string before = dir.read("pyproject.toml");
  auto second = vortan({"init", "python"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: Vortan is already initialized in pyproject.toml\n");
  EXPECT_EQ(dir.read("pyproject.toml"), before);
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
    EXPECT_EQ(dir.read("vortan.toml"), "[tasks.run]\ncmd = \"flask run\"\ninputs = [\"app/\"]\n");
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
    auto config =
        load_config({.kind = ConfigSource::Kind::Pyproject, .path = repo() / "pyproject.toml"});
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
    EXPECT_EQ(git({"tag"}, dir_ / "origin.git").out, version + "\n");
    EXPECT_EQ(git({"rev-parse", "main"}, dir_ / "origin.git").out,
              git({"rev-parse", "HEAD"}, repo()).out);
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
TEST_F(ReleaseTaskE2e, SetsOnlyTheProjectVersionCommitsTagsAndPushes) {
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
