#include "engine/preflight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "testing/string_console.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::StringConsole;
using testing::TempDir;

TEST(Preflight, FirstWordSplitsOnUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string cmd;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "pytest -q tests", "pytest"},
      {"leading blanks and tabs", " \t\n pytest -q", "pytest"},
      {"no-break space", "ruff\u00A0check", "ruff"},
      {"ideographic space", "\u3000mypy\u3000src", "mypy"},
      {"line separator", "black\u2028.", "black"},
      {"narrow no-break space", "tox\u202F-e", "tox"},
      {"zero-width space is not white space", "a\u200Bb c", "a\u200Bb"},
      {"overlong space is not white space",
       "a\xC0\xA0"
       "b c",
       "a\xC0\xA0"
       "b"},
      {"invalid bytes stay in the word", "\xFFx y", "\xFFx"},
      {"only white space", " \u00A0\t", ""},
      {"empty", "", ""},
      {"variable reference taken literally", "${TOOL} run", "${TOOL}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_word(c.cmd), c.want);
  }
}

// Runs each test inside a fresh project directory, as the pre-flight check
// runs in the project root.
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  TaskConfig& add_task(const std::string& name, std::string cmd,
                       std::vector<std::string> inputs = {}) {
    TaskConfig& task = tasks_[name];
    task.cmd = std::move(cmd);
    task.inputs = std::move(inputs);
    plan_.push_back(name);
    return task;
  }

  PreflightReport check() {
    return preflight_check(console_, plan_, tasks_, [&](const std::string& binary) {
      looked_up_.push_back(binary);
      return known_.contains(binary);
    });
  }

  TempDir dir_;
  std::filesystem::path previous_;
  std::map<std::string, TaskConfig> tasks_;
  std::vector<std::string> plan_;
  std::set<std::string> known_ = {"pytest", "ruff"};
  std::vector<std::string> looked_up_;
  StringConsole console_;
};

TEST_F(PreflightTest, PassingCheckPrintsOnlyTheHeader) {
  dir_.write("src/pkg/deep/mod.py", "");
  dir_.write("README.md", "");
  add_task("test", "pytest -q", {"src", "./README.md", "src/*.py", "src/**/mod.?y"});
  add_task("lint", "ruff check", {"."});
  PreflightReport report = check();
  EXPECT_TRUE(report.passed());
  EXPECT_EQ(console_.out_text(), "ℹ 🔍 Validating environment...\n");
}

TEST_F(PreflightTest, ReportsEveryProblemInPlanOrder) {
  dir_.write("src/a.txt", "");
  add_task("lint", "ruff check", {"missing.cfg"});
  TaskConfig& test = add_task("test", "pytest -q", {"src/*.py", "src"});
  test.cmd = "pytst -q";
  test.hint = "Install the test tools";
  add_task("docs", "mkdocs build", {"docs/**/*.md"});
  PreflightReport report = check();
  EXPECT_FALSE(report.passed());
  EXPECT_EQ(console_.out_text(),
            "ℹ 🔍 Validating environment...\n"
            "\n⚠️  Pre-flight validation failed:\n"
            "  ✘ Task 'lint' defined inputs 'missing.cfg', but this path is missing.\n"
            "  ✘ Task 'test' requires binary 'pytst', but it was not found in PATH.\n"
            "   💡 Tip: Install the test tools\n"
            "  ✘ Task 'test' defined inputs 'src/*.py', but no matching files were found.\n"
            "  ✘ Task 'docs' requires binary 'mkdocs', but it was not found in PATH.\n"
            "  ✘ Task 'docs' defined inputs 'docs/**/*.md', but no matching files were found.\n"
            "\n"
            "✗ Validation failed: Environment check failed. Please resolve the issues above.\n");
  EXPECT_EQ(report.problems.size(), 5u);
}

TEST_F(PreflightTest, GlobsSeeHiddenAndIgnoredEntries) {
  dir_.write(".gitignore", "build/\n");
  dir_.write("build/gen/out.o", "");
  dir_.write(".venv/lib/site.py", "");
  std::filesystem::create_directory(dir_ / ".git");
  add_task("link", "ruff", {"*.o", "*site.py"});
  EXPECT_TRUE(check().passed()) << console_.out_text();
}

TEST_F(PreflightTest, RelativeProgramPathsMustExistButNeedNotBeExecutable) {
  dir_.write("scripts/build.sh", "echo hi");
  add_task("build", "./scripts/build.sh --fast");
  add_task("up", "../" + dir_.path().filename().string() + "/scripts/build.sh");
  add_task("gone", "./scripts/missing.sh");
  PreflightReport report = check();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0],
            "✘ Task 'gone' requires binary './scripts/missing.sh', but it was not found in "
            "PATH.");
  EXPECT_TRUE(looked_up_.empty());
}

TEST_F(PreflightTest, PathInputsFollowSymbolicLinks) {
  std::filesystem::create_symlink("nowhere", dir_ / "dangling");
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink("real", dir_ / "alias");
  add_task("a", "ruff", {"alias", "dangling"});
  PreflightReport report = check();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0], "✘ Task 'a' defined inputs 'dangling', but this path is missing.");
}

TEST_F(PreflightTest, EachProgramIsLookedUpOnce) {
  add_task("a", "pytest -q");
  add_task("b", "pytest -x");
  add_task("c", "nothere");
  add_task("d", "nothere --again");
  add_task("e", "");
  PreflightReport report = check();
  EXPECT_EQ(looked_up_, (std::vector<std::string>{"pytest", "nothere", ""}));
  ASSERT_EQ(report.problems.size(), 3u);
  EXPECT_EQ(report.problems[2], "✘ Task 'e' requires binary '', but it was not found in PATH.");
}

TEST_F(PreflightTest, InvalidPatternEndsTheCheckAtOnce) {
  add_task("a", "nothere");
  add_task("b", "ruff", {"src/[*.py"});
  PreflightReport report = check();
  ASSERT_TRUE(report.fatal_reason.has_value());
  EXPECT_TRUE(report.fatal_reason->starts_with("Invalid pattern 'src/[*.py' in task 'b': "))
      << *report.fatal_reason;
  // The problems found so far are not shown.
  EXPECT_EQ(console_.out_text(),
            "ℹ 🔍 Validating environment...\n✗ Validation failed: " + *report.fatal_reason + "\n");
}

TEST_F(PreflightTest, PlannedNameWithoutTaskIsFatal) {
  plan_.emplace_back("ghost");
  PreflightReport report = check();
  EXPECT_EQ(report.fatal_reason, "Task ghost not found");
}

TEST(Preflight, WhichFindsProgramsAlongPath) {
  EXPECT_TRUE(which_finds("sh"));
  EXPECT_FALSE(which_finds("no-such-program-vortan-test"));
}

}  // namespace
}  // namespace vortan
