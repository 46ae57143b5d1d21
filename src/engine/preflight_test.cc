/*
 * Runs the pre-flight check against real files in a temporary project directory, with program
 * lookup mostly replaced by a set of known names. The fixture gathers tasks and their plan order,
 * and check() passes both to preflight_check while recording each program asked for. Tests then
 * compare the report, the console text or that record. The last two cover problems left to
 * upstream tasks: first how they are told apart from final ones, then how start_check judges them
 * again when a task is about to start.
 */
#include "engine/preflight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "testing/deep_tree.h"
#include "testing/string_console.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::StringConsole;
using testing::TempDir;

// Runs each test inside a fresh project directory, as the pre-flight check
// runs in the project root.
class PreflightTest : public ::testing::Test {
 protected:
  // Inputs, `cwd` and relative programs are resolved against the process's working directory, so
  // it must be changed before any check runs.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has already left the directory when
  // `dir_` goes.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // Appends to the plan on each call, so the order of calls is the plan order. The returned
  // reference stays valid while more tasks are added, because std::map does not move its elements.
  TaskConfig& add_task(const std::string& name, std::string cmd,
                       std::vector<std::string> inputs = {}) {
    TaskConfig& task = tasks_[name];
    task.cmd = std::move(cmd);
    task.inputs = std::move(inputs);
    plan_.push_back(name);
    return task;
  }

  // The lookup notes each name before answering from `known_`, so `looked_up_` shows how often the
  // check really asked. It is not cleared between checks.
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

// No task has dependencies, so nothing can be deferred and all problems are printed. The tip
// belongs to the entry for `pytst`, which is why the six lines marked or indented under the
// heading make five problems.
TEST_F(PreflightTest, ReportsEveryProblemInPlanOrder) {
  dir_.write("src/a.txt", "");
  add_task("lint", "ruff check", {"missing.cfg"});
  TaskConfig& test = add_task("test", "pytest -q", {"src/*.py", "src"});
  // Changes the command after the task was added, which works because `test` refers to the entry
  // in `tasks_`.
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
  // With .git present this is a tree where .gitignore would normally count, yet build/gen/out.o
  // must still match "*.o".
  std::filesystem::create_directory(dir_ / ".git");
  add_task("link", "ruff", {"*.o", "*site.py"});
  EXPECT_TRUE(check().passed()) << console_.out_text();
}

// A glob finds a file deeper than the descriptors the check may hold.
TEST_F(PreflightTest, GlobsReachDeeperThanTheDescriptorLimit) {
  // More levels than the 1024 descriptors allowed below, so a walk that kept one open per level
  // would run out.
  constexpr std::size_t k_depth = 1'100;
  testing::make_deep_tree(dir_.path(), k_depth, {k_depth});
  add_task("deep", "ruff", {"**/d/f"});
  // The outcome is returned as text, so a failing comparison shows what the check printed.
  std::string got = testing::run_with_descriptor_limit(
      1024, [&] { return check().passed() ? std::string("passed") : console_.out_text(); });
  testing::remove_deep_tree(dir_.path(), k_depth);
  EXPECT_EQ(got, "passed");
}

TEST_F(PreflightTest, RelativeProgramPathsMustExistButNeedNotBeExecutable) {
  dir_.write("scripts/build.sh", "echo hi");
  add_task("build", "./scripts/build.sh --fast");
  // Leaves the project through ".." and comes back by the directory's own name, so it reaches the
  // same script.
  add_task("up", "../" + dir_.path().filename().string() + "/scripts/build.sh");
  add_task("gone", "./scripts/missing.sh");
  PreflightReport report = check();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0],
            "✘ Task 'gone' requires binary './scripts/missing.sh', but it was not found in "
            "PATH.");
  // A program given by relative path is tested for existence directly and does not go through the
  // lookup.
  EXPECT_TRUE(looked_up_.empty());
}

// Two inputs are too few for a directory listing, so each is looked at on its own. Existence is
// judged by the link's target: `alias` passes and `dangling` does not.
TEST_F(PreflightTest, PathInputsFollowSymbolicLinks) {
  std::filesystem::create_symlink("nowhere", dir_ / "dangling");
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink("real", dir_ / "alias");
  add_task("a", "ruff", {"alias", "dangling"});
  PreflightReport report = check();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0], "✘ Task 'a' defined inputs 'dangling', but this path is missing.");
}

// Many files named in one directory are found through one listing of it,
// with the same verdicts as a look at each: a missing file, a dangling link
// and a name that is only a prefix of a real one are missing; a link to a
// file and a directory are there.
TEST_F(PreflightTest, ManyFilesOfOneDirectoryKeepTheirVerdicts) {
  // With the five names added below, 25 inputs lie directly in src, above the 16 from which
  // PathPresence lists a directory instead of looking at each name.
  std::vector<std::string> inputs;
  for (int i = 0; i < 20; ++i) {
    dir_.write("src/f" + std::to_string(i) + ".py", "");
    inputs.push_back("src/f" + std::to_string(i) + ".py");
  }
  std::filesystem::create_directory(dir_ / "src/pkg");
  std::filesystem::create_symlink("f0.py", dir_ / "src/link.py");
  std::filesystem::create_symlink("nowhere", dir_ / "src/dangling.py");
  for (const char* input : {"src/pkg", "src/link.py", "src/dangling.py", "src/gone.py", "src/f1"}) {
    inputs.emplace_back(input);
  }
  add_task("a", "ruff", inputs);
  PreflightReport report = check();
  // Problems keep the order of the input list, and the two names that exist, src/pkg and
  // src/link.py, are absent.
  EXPECT_EQ(report.problems,
            (std::vector<std::string>{
                "✘ Task 'a' defined inputs 'src/dangling.py', but this path is missing.",
                "✘ Task 'a' defined inputs 'src/gone.py', but this path is missing.",
                "✘ Task 'a' defined inputs 'src/f1', but this path is missing."}));
}

// The answer is remembered per program, not per problem: `d` reuses the failed lookup made for `c`
// and is still reported itself.
TEST_F(PreflightTest, EachProgramIsLookedUpOnce) {
  add_task("a", "pytest -q");
  add_task("b", "pytest -x");
  add_task("c", "nothere");
  add_task("d", "nothere --again");
  PreflightReport report = check();
  EXPECT_EQ(looked_up_, (std::vector<std::string>{"pytest", "nothere"}));
  ASSERT_EQ(report.problems.size(), 2u);
  EXPECT_EQ(report.problems[1],
            "✘ Task 'd' requires binary 'nothere', but it was not found in PATH.");
}

// Shell syntax is the shell's to judge: the word after the assignments is
// the program, and builtins, reserved words and expansions are not looked up.
TEST_F(PreflightTest, ChecksTheProgramAfterAssignmentsAndSkipsShellSyntax) {
  add_task("env", "PYTHONPATH=src DEBUG=1 pytest -q");
  // Only the program that starts the command is considered. `cd` is a builtin, so the `nothere`
  // after it is left for the run to discover.
  add_task("cd", "cd src && nothere");
  add_task("if", "if true; then nothere; fi");
  add_task("var", "${TOOL:-nothere} run");
  add_task("empty", "");
  add_task("typo", "CI=1 pytst");
  PreflightReport report = check();
  EXPECT_EQ(looked_up_, (std::vector<std::string>{"pytest", "pytst"}));
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0],
            "✘ Task 'typo' requires binary 'pytst', but it was not found in PATH.");
}

// The missing program of `a` is found first, but the pattern error of `b` replaces the whole
// problem list, so only the fatal reason is printed. The "[" is never closed, which makes the
// pattern fail to compile.
TEST_F(PreflightTest, InvalidPatternEndsTheCheckAtOnce) {
  add_task("a", "nothere");
  add_task("b", "ruff", {"src/[*.py"});
  PreflightReport report = check();
  ASSERT_TRUE(report.fatal_reason.has_value());
  // Only the start is compared, since the rest of the message comes from the glob compiler.
  EXPECT_TRUE(report.fatal_reason->starts_with("Invalid pattern 'src/[*.py' in task 'b': "))
      << *report.fatal_reason;
  // The problems found so far are not shown.
  EXPECT_EQ(console_.out_text(),
            "ℹ 🔍 Validating environment...\n✗ Validation failed: " + *report.fatal_reason + "\n");
}

TEST_F(PreflightTest, PlannedNameWithoutTaskIsFatal) {
  // Goes straight into the plan, because add_task would also create the task.
  plan_.emplace_back("ghost");
  PreflightReport report = check();
  EXPECT_EQ(report.fatal_reason, "Task ghost not found");
}

// A tool installed only in the project's virtual environment passes when the
// lookup searches the PATH the task's shell gets.
TEST_F(PreflightTest, FindsProgramsOnlyInTheVirtualEnvironment) {
  dir_.write(".venv/bin/pytest", "#!/bin/sh\n");
  // The real lookup accepts only executable regular files, so the script needs its execute bit.
  std::filesystem::permissions(dir_ / ".venv/bin/pytest", std::filesystem::perms::owner_all);
  add_task("test", "pytest -q");
  // The same plan fails with a search path that lacks the tool, which shows that the pass below
  // comes from the .venv/bin entry.
  EXPECT_FALSE(preflight_check(console_, plan_, tasks_, lookup_along("/nonexistent")).passed());
  EXPECT_TRUE(preflight_check(console_, plan_, tasks_,
                              lookup_along((dir_ / ".venv/bin").string() + ":/nonexistent"))
                  .passed());
}

// install → codegen → test: what the upstream tasks may still provide is
// left for later, everything else is reported now.
TEST_F(PreflightTest, ProblemsAnUpstreamTaskMayMendAreDeferred) {
  known_ = {"uv", "protoc"};
  add_task("install", "uv sync");
  add_task("codegen", "protoc a.proto").outputs = {"gen/a_pb2.py", "docs/"};
  TaskConfig& test =
      add_task("test", "pytest", {"gen/a_pb2.py", "gen/*.py", "docs/api/index.md", "missing.txt"});
  test.depends_on = {"codegen"};
  tasks_["codegen"].depends_on = {"install"};
  // Its directory does not exist yet, so where ./run.sh should be is unknown; only the directory
  // is reported, not the program.
  TaskConfig& app = add_task("app", "./run.sh");
  app.cwd = "gen";
  app.depends_on = {"codegen"};
  // Has no dependencies, so its missing program is final.
  add_task("lint", "black .");

  using Kind = PreflightProblem::Kind;
  auto found = find_preflight_problems(
      plan_, tasks_, [&](const std::string& binary) { return known_.contains(binary); });
  ASSERT_TRUE(found.has_value()) << found.error().message;
  // A missing program is deferrable as soon as the task has any planned upstream task, whereas an
  // input or directory needs an output that covers it. That is why `pytest` is marked true and
  // missing.txt false, though both belong to `test`.
  EXPECT_EQ(*found, (std::vector<PreflightProblem>{
                        {"test", Kind::Program, "pytest", true},
                        {"test", Kind::Input, "gen/a_pb2.py", true},
                        {"test", Kind::Pattern, "gen/*.py", true},
                        {"test", Kind::Input, "docs/api/index.md", true},
                        {"test", Kind::Input, "missing.txt", false},
                        {"app", Kind::Directory, "gen", true},
                        {"lint", Kind::Program, "black", false},
                    }));

  PreflightReport report = check();
  EXPECT_FALSE(report.passed());
  // `test` is deferred for the problems that may be mended and also appears below for missing.txt,
  // which alone is enough to fail the check.
  EXPECT_EQ(report.deferred, (std::set<std::string>{"test", "app"}));
  EXPECT_EQ(report.problems,
            (std::vector<std::string>{
                "✘ Task 'test' defined inputs 'missing.txt', but this path is missing.",
                "✘ Task 'lint' requires binary 'black', but it was not found in PATH."}));
}

TEST_F(PreflightTest, StartCheckRefusesATaskWhoseProblemRemains) {
  add_task("install", "uv sync");
  TaskConfig& test = add_task("test", "pytest", {"gen/a.py"});
  test.hint = "run install";
  known_ = {};
  // The tasks are copied here, so the hint has to be set before this call. `known_` is captured by
  // reference, so later changes to it are seen by the next check.
  auto check_at_start = start_check(console_, {"test"}, tasks_, [&]() -> ProgramLookup {
    return [&](const std::string& binary) { return known_.contains(binary); };
  });
  // A task outside the deferred set is let through unchecked, even though `uv` is not a known
  // program at this point.
  EXPECT_EQ(check_at_start("install", false), std::nullopt);

  // Sequential: the lines go straight out. Parallel: they are the output.
  auto refused = check_at_start("test", false);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->exit_code, 1);
  // No tip line follows, although the task has a hint: start_check asks for the problem text
  // without it.
  const std::string lines =
      "✘ Task 'test' requires binary 'pytest', but it was not found in PATH.\n"
      "✘ Task 'test' defined inputs 'gen/a.py', but this path is missing.\n";
  // Compared before the parallel call, so it holds the output of the sequential one alone.
  EXPECT_EQ(console_.out_text(), lines);
  auto captured = check_at_start("test", true);
  ASSERT_TRUE(captured.has_value());
  // In parallel mode the last line break is dropped from the captured text, so it is put back for
  // the comparison.
  EXPECT_EQ(captured->captured_stdout.text() + "\n", lines);

  // Once both the program and the input are there, the same checker returns nothing and the task
  // may start.
  known_ = {"pytest"};
  dir_.write("gen/a.py", "");
  EXPECT_EQ(check_at_start("test", false), std::nullopt);
}

}  // namespace
}  // namespace vortan
