// `vortan run` end to end: the built program in temporary projects, checked
// by its standard output, standard error and exit status.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::RunOutput;
using testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// A project whose vortan.toml holds `toml`.
TempDir project_with(const std::string& toml) { return TempDir(Files{{"vortan.toml", toml}}); }

// Time spans vary from run to run; every one becomes "<T>".
std::string without_times(const std::string& text) {
  // Matches digits, a dot, exactly two decimals and a unit, so "Total time: 0.31s" becomes "Total
  // time: <T>". A span printed with another number of decimals stays as it is and fails the
  // whole-text comparisons. Static, so the pattern is compiled once.
  static const std::regex span(R"(\d+\.\d\d(s|ms|µs|ns))");
  return std::regex_replace(text, span, "<T>");
}

// Takes the directory apart from the project, so a test can start vortan below the project root.
// The timeout bounds a hung run, and a test with slow work passes a longer one.
RunOutput run_at(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> env = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  testing::RunOptions options;
  options.cwd = cwd;
  options.env = std::move(env);
  options.timeout = timeout;
  return testing::run_vortan(args, options);
}

// Starts at the project root with the default limit of 60 seconds; a test that needs another
// directory or limit calls `run_at` itself.
RunOutput run_in(const TempDir& project, const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> env = {}) {
  return run_at(project.path(), args, std::move(env));
}

// TOML can carry a NUL byte; the shell could only see the part before it, so
// neither the run nor the dry run goes ahead.
TEST(RunE2e, NulByteInACommandIsAConfigurationError) {
  TempDir project = project_with("[tasks.lint]\ncmd = \"echo safe\\u0000; echo hidden\"\n");
  for (const auto& args : {std::vector<std::string>{"run", "lint"},
                           std::vector<std::string>{"run", "--dry-run", "lint"}}) {
    RunOutput out = run_in(project, args);
    EXPECT_EQ(out.status, 1) << out.out << out.err;
    EXPECT_NE((out.out + out.err).find("Task 'lint' has a NUL byte in its command"),
              std::string::npos)
        << out.out << out.err;
    // Covers two things at once: the shell did not run the part before the NUL, and the dry run
    // did not print a shortened command as if it were whole.
    EXPECT_EQ(out.out.find("safe"), std::string::npos);
  }
}

// Compares the whole of standard output, so an added, missing or reordered line fails here, not
// just a changed one.
TEST(RunE2e, SingleTaskPrintsReportAndSummary) {
  TempDir project = project_with("[tasks.hello]\ncmd = \"echo hi\"\n");
  RunOutput run = run_in(project, {"run", "hello"});
  EXPECT_EQ(run.status, 0) << run.err;
  // One task runs sequentially: its output goes straight to the terminal.
  EXPECT_EQ(without_times(run.out),
            "ℹ 🔍 Validating environment...\n"
            "hi\n"
            "✔ hello (ok)\n"
            "\nSummary:\n"
            "  1 succeeded, 0 cached, 0 warned, 0 failed\n"
            "  Total time: <T>\n");
  // Nothing was saved, so no saving is mentioned.
  EXPECT_EQ(run.out.find("saved"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST(RunE2e, ChainShowsCriticalPathFromASubdirectory) {
  // The 0.3 s sleep makes `test` the slowest link by far, which is what lets the closing tip name
  // it reliably. With three equal commands the bottleneck would vary from run to run.
  TempDir project(Files{
      {"vortan.toml",
       "[tasks.format]\ncmd = \"true\"\n"
       "[tasks.lint]\ncmd = \"true\"\ndepends_on = [\"format\"]\n"
       "[tasks.test]\ncmd = \"sleep 0.3\"\ndepends_on = [\"lint\"]\n"},
      {"src/pkg/", ""},
  });
  // Starting two levels below vortan.toml means the run has to find the project in a parent
  // directory. The second worker has nothing to do in parallel, since each task waits for the one
  // before, so the report order is fixed.
  RunOutput run = run_at(project / "src/pkg", {"run", "test", "-w", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(without_times(run.out),
            "ℹ 🔍 Validating environment...\n"
            "✔ format (ok)\n"
            "✔ lint (ok)\n"
            "✔ test (ok)\n"
            "\nSummary:\n"
            "  3 succeeded, 0 cached, 0 warned, 0 failed\n"
            "  Total time: <T>\n"
            "\nCritical Path (Bottleneck):\n"
            "  format <T> ➔ lint <T> ➔ test <T>\n"
            "  Tip: Speeding up test will reduce total run time.\n");
}

// The command's own exit code becomes the exit status of vortan: 7 here, not a general 1. `deploy`
// was planned but not started, and the summary leaves it out of its counts, which add up to 1 for
// two tasks.
TEST(RunE2e, FailedTaskEndsWithItsExitCodeAndSkipsDependents) {
  TempDir project = project_with(
      "[tasks.build]\ncmd = \"sh -c 'exit 7'\"\nhint = \"Check the build log\"\n"
      "[tasks.deploy]\ncmd = \"echo deploying\"\ndepends_on = [\"build\"]\n");
  RunOutput run = run_in(project, {"run", "deploy"});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(without_times(run.out),
            "ℹ 🔍 Validating environment...\n"
            "✗ build (exit code 7)\n"
            "\n💡 Tip for 'build' suggested fix:\n"
            "   Check the build log\n\n"
            "\nSummary:\n"
            "  0 succeeded, 0 cached, 0 warned, 1 failed\n"
            "  Total time: <T>\n");
}

TEST(RunE2e, TolerableFailureWarnsAndTheRunSucceeds) {
  TempDir project = project_with(
      "[tasks.lint]\ncmd = \"echo lint-out; exit 1\"\nignore_errors = true\n"
      "hint = \"Run the formatter\"\n"
      "[tasks.test]\ncmd = \"true\"\ndepends_on = [\"lint\"]\n");
  RunOutput run = run_in(project, {"run", "test", "-w", "2"});
  // `lint` exits with 1, yet `ignore_errors` keeps that out of the run's status and lets the
  // dependent `test` start.
  EXPECT_EQ(run.status, 0) << run.err;
  // The warning comes with the output and the hint, as a failure's would.
  EXPECT_NE(run.out.find("⚠ Warning: Task 'lint' failed (ignored).\nlint-out\n\n"
                         "\n💡 Tip for 'lint' suggested fix:\n   Run the formatter\n\n"
                         "✔ test (ok)\n"),
            std::string::npos)
      << run.out;
  // A tolerated failure is counted as warned, and neither as succeeded nor as failed.
  EXPECT_NE(run.out.find("  1 succeeded, 0 cached, 1 warned, 0 failed\n"), std::string::npos);
}

TEST(RunE2e, CapturedOutputOfAParallelFailureIsShownOnce) {
  TempDir project = project_with(
      "[tasks.ok]\ncmd = \"echo fine\"\n"
      "[tasks.bad]\ncmd = \"echo out-text; echo err-text >&2; exit 3\"\n"
      "depends_on = [\"ok\"]\n"
      "[tasks.slow]\ncmd = \"sleep 0.5\"\n");
  // `slow` still runs when `bad` starts, so `bad` is captured.
  RunOutput parallel = run_in(project, {"run", "bad", "slow", "-w", "2"});
  // `ok` and `slow` take the two workers first; `ok` ends at once and frees its worker for `bad`
  // while `slow` sleeps for 0.5 s. A much shorter sleep could end first and leave `bad`
  // uncaptured.
  EXPECT_EQ(parallel.status, 3);
  // Captured: the output follows the failure line, unchanged and not trimmed.
  EXPECT_NE(parallel.out.find("✗ bad (exit code 3)\nout-text\n\n"), std::string::npos)
      << parallel.out;
  // `ok` succeeded while captured, so its text is dropped. The sequential run below does show it,
  // because there the command writes straight to the output.
  EXPECT_EQ(parallel.out.find("fine"), std::string::npos);
  // Captured error text stays on standard error. The first newline is the command's own, and the
  // second is added by the report, as with the standard output above.
  EXPECT_EQ(parallel.err, "err-text\n\n");

  RunOutput sequential = run_in(project, {"run", "bad", "-w", "1"});
  EXPECT_EQ(sequential.status, 3);
  // Not captured: the command wrote it directly, and it is not repeated.
  EXPECT_NE(sequential.out.find("fine\n✔ ok (ok)\nout-text\n✗ bad (exit code 3)\n\nSummary:"),
            std::string::npos)
      << sequential.out;
  // One newline this time: the command wrote the line itself and the report added nothing.
  EXPECT_EQ(sequential.err, "err-text\n");
}

TEST(RunE2e, PreflightReportsEveryProblemAndRunsNothing) {
  // `lint` has a runnable command but a missing input, and `test` lacks its binary and both
  // inputs. One problem must not hide the others.
  TempDir project = project_with(
      "[tasks.test]\ncmd = \"no-such-tool-xyz -q\"\n"
      "hint = \"pip install no-such-tool-xyz\"\n"
      "inputs = [\"src/*.py\", \"setup.cfg\"]\n"
      "[tasks.lint]\ncmd = \"touch ran\"\ninputs = [\"missing_dir\"]\n");
  RunOutput run = run_in(project, {"run", "lint", "test"});
  EXPECT_EQ(run.status, 1);
  // Within a task the missing binary comes first, then the inputs in declared order. The hint
  // follows the binary's line and is not repeated for the inputs. A pattern and a plain path get
  // different wording.
  EXPECT_EQ(run.out,
            "ℹ 🔍 Validating environment...\n"
            "\n⚠️  Pre-flight validation failed:\n"
            "  ✘ Task 'lint' defined inputs 'missing_dir', but this path is missing.\n"
            "  ✘ Task 'test' requires binary 'no-such-tool-xyz', but it was not found in PATH.\n"
            "   💡 Tip: pip install no-such-tool-xyz\n"
            "  ✘ Task 'test' defined inputs 'src/*.py', but no matching files were found.\n"
            "  ✘ Task 'test' defined inputs 'setup.cfg', but this path is missing.\n"
            "\n"
            "✗ Validation failed: Environment check failed. Please resolve the issues above.\n");
  // The file would exist had the command of `lint` been started.
  EXPECT_FALSE(std::filesystem::exists(project / "ran"));
}

TEST(RunE2e, InvalidInputPatternIsFatal) {
  // The bracket in the pattern is never closed, so it cannot be compiled. This differs from a
  // valid pattern that matches nothing, which is listed as a pre-flight problem.
  TempDir project = project_with("[tasks.a]\ncmd = \"true\"\ninputs = [\"src/[*.py\"]\n");
  RunOutput run = run_in(project, {"run", "a", "--dry-run"});
  EXPECT_EQ(run.status, 1);
  // Pins the text up to the colon and leaves the pattern error's own wording open.
  EXPECT_TRUE(
      run.out.starts_with("ℹ 🔍 Validating environment...\n"
                          "✗ Validation failed: Invalid pattern 'src/[*.py' in task 'a': "))
      << run.out;
  EXPECT_EQ(run.out.find("Dry Run"), std::string::npos);
}

TEST(RunE2e, DryRunShowsExpandedCommandsWithVariablePrecedence) {
  TempDir project = project_with(
      "[vars]\nFROM_VARS = \"vars\"\nBOTH = \"vars\"\n"
      "[tasks.show]\ncmd = \"echo ${FROM_ENV} ${FROM_VARS} ${BOTH} ${CLI}\"\n"
      "[tasks.after]\ncmd = \"echo after\"\ndepends_on = [\"show\"]\n");
  // Each variable is set in as many places as its case needs. FROM_VARS is in the environment and
  // in [vars], and [vars] wins; BOTH is also given with -k, which beats both; CLI is given twice,
  // and the later value wins.
  RunOutput run = run_in(project,
                         {"run", "after", "--dry-run", "-w", "3", "-k", "BOTH=cli", "-k", "CLI=one",
                          "-k", "CLI=two", "--", "-x", "tests/"},
                         {{"FROM_ENV", "env"}, {"FROM_VARS", "env"}, {"BOTH", "env"}});
  EXPECT_EQ(run.status, 0) << run.err;
  // The dependency is listed before the task that was named, and the words after -- are added to
  // `after` alone.
  EXPECT_EQ(run.out,
            "ℹ 🔍 Validating environment...\n"
            "ℹ 🌵 Dry Run Plan:\n"
            "  [show] echo env vars cli two\n"
            "    ↳ no inputs declared\n"
            "  [after] echo after -x tests/\n"
            "    ↳ arguments after --\n");
}

// The text plan says of each task whether its cache would serve it, or why
// it would run, as the JSON plan does; nothing runs and nothing is stored.
TEST(RunE2e, DryRunMarksCachedTasksAndGivesTheOthersReasons) {
  TempDir project = project_with(
      "[tasks.build]\ncmd = \"echo built >> log\"\ninputs = [\"src.txt\"]\n"
      "[tasks.test]\ncmd = \"echo tested >> log\"\ninputs = [\"tests.txt\"]\n"
      "depends_on = [\"build\"]\n"
      "[tasks.docs]\ncmd = \"echo docs >> log\"\ninputs = [\"docs.txt\"]\n");
  project.write("src.txt", "a");
  project.write("tests.txt", "t");
  project.write("docs.txt", "d");
  // Fills the caches of all three tasks. It is an assertion that stops the test, since the reasons
  // checked below mean nothing without stored results.
  ASSERT_EQ(run_in(project, {"run", "test", "docs"}).status, 0);
  // Only the input of `build` changes. `test` has the same tests.txt as before and must still run,
  // because its dependency would; `docs` depends on neither and stays cached.
  project.write("src.txt", "b");
  // The first run wrote this file, so it has to go before its absence can show that the dry run
  // executed nothing.
  std::filesystem::remove(project / "log");

  RunOutput dry = run_in(project, {"run", "test", "docs", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(
      dry.out.ends_with("ℹ 🌵 Dry Run Plan:\n"
                        "  [build] echo built >> log\n"
                        "    ↳ src.txt changed\n"
                        "  [docs] echo docs >> log\n"
                        "    ↳ cached\n"
                        "  [test] echo tested >> log\n"
                        "    ↳ a dependency ran\n"))
      << dry.out;
  EXPECT_FALSE(std::filesystem::exists(project / "log"));
  // Still a miss: the dry run stored nothing.
  RunOutput again = run_in(project, {"run", "test", "docs", "--dry-run"});
  // Had the first dry run recorded the new src.txt, `build` would now be marked as cached.
  EXPECT_NE(again.out.find("    ↳ src.txt changed\n"), std::string::npos) << again.out;
}

TEST(RunE2e, WorkerCountIsCheckedBeforeAnythingRuns) {
  TempDir project = project_with("[tasks.a]\ncmd = \"touch ran\"\n");
  RunOutput zero = run_in(project, {"run", "a", "--workers", "0"});
  // A bad option value ends with 2, unlike the 1 for a faulty project or an unknown task.
  EXPECT_EQ(zero.status, 2);
  // Not even the validation line is printed, so the value is rejected before the environment check
  // begins.
  EXPECT_EQ(zero.out, "");
  EXPECT_NE(zero.err.find("invalid value '0' for '--workers <WORKERS>': must be at least 1"),
            std::string::npos)
      << zero.err;

  RunOutput letters = run_in(project, {"run", "a", "-w", "many"});
  EXPECT_EQ(letters.status, 2);
  EXPECT_NE(letters.err.find("invalid value 'many' for '--workers <WORKERS>': invalid digit "
                             "found in string"),
            std::string::npos)
      << letters.err;
  // Has to come before the next run, which is valid and creates the file.
  EXPECT_FALSE(std::filesystem::exists(project / "ran"));

  // A leading plus sign is accepted as part of a number.
  RunOutput plus = run_in(project, {"run", "a", "-w", "+3"});
  EXPECT_EQ(plus.status, 0) << plus.out << plus.err;
  EXPECT_TRUE(std::filesystem::exists(project / "ran"));
}

TEST(RunE2e, OutsideAProjectIsAUserError) {
  TempDir empty;
  RunOutput run = run_in(empty, {"run", "a"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "✗ Not a project root.\n");
}

// A mistyped tag in CI must not pass having run nothing.
TEST(RunE2e, TagThatNoTaskHasIsAUserError) {
  TempDir project = project_with("[tasks.a]\ncmd = \"touch ran\"\ntags = [\"ci\"]\n");
  // The second case shows that tags are compared with case, as 'CI' does not match 'ci', and that
  // also naming an existing task does not rescue the run. The tag must stay the last word, since
  // the expected message takes it from there.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "--tag", "nightly"},
        std::vector<std::string>{"run", "a", "--tag", "CI"}}) {
    RunOutput run = run_in(project, args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "✗ No task has the tag '" + args.back() + "'.\n");
    EXPECT_FALSE(std::filesystem::exists(project / "ran"));
  }
}

TEST(RunE2e, UnknownTaskSuggestsTheClosestName) {
  TempDir project = project_with("[tasks.test]\ncmd = \"true\"\n[tasks.lint]\ncmd = \"true\"\n");
  // Turning "tset" into "test" takes two single-letter changes and into "lint" three, so `test` is
  // the closest.
  RunOutput run = run_in(project, {"run", "tset"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "✗ Task 'tset' not found.\n"
            "💡 Suggestion: Did you mean 'test'?\n");
  // Resembles neither task, so the message comes without a suggestion line.
  run = run_in(project, {"run", "deploy"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "✗ Task 'deploy' not found.\n");
}

// A Python project as it usually is: the tools live only in `.venv/bin`, one
// command changes directory first, another sets a variable first. Pre-flight
// searches the PATH the tasks get and starts no `which`; doctor agrees.
TEST(RunE2e, ToolsOnlyInTheVirtualEnvironmentRun) {
  TempDir project(Files{{"vortan.toml",
                         "[tasks.test]\ncmd = \"cd src && venvtool tests\"\n"
                         "[tasks.lint]\ncmd = \"PYTHONPATH=src venvtool lint\"\n"},
                        {".venv/bin/venvtool", "#!/bin/sh\necho \"venvtool $1 in ${PWD##*/}\"\n"},
                        {"src/", ""},
                        {"bin/which", "#!/bin/sh\ntouch \"$0.called\"\nexit 1\n"}});
  // Both scripts need the execute bit, or the search would pass over them.
  for (const char* program : {".venv/bin/venvtool", "bin/which"}) {
    std::filesystem::permissions(project / program, std::filesystem::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  // The project's bin goes first so that its `which` hides the system's. `.venv/bin` is left out
  // on purpose: vortan has to add it for the tool to be found.
  std::string search =
      (project / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");

  RunOutput run = run_in(project, {"run", "test", "lint", "-w", "1"}, {{"PATH", search}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("venvtool tests in src\n"), std::string::npos) << run.out;
  // `lint` runs in the project root, whose temporary name is not fixed, so the text is checked
  // only up to there.
  EXPECT_NE(run.out.find("venvtool lint in "), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(project / "bin/which.called"));

  RunOutput doctor = run_in(project, {"doctor"});
  EXPECT_NE(doctor.out.find("✔ Environment: Python .venv detected"), std::string::npos)
      << doctor.out;
}

// `nohup vortan run serve` and `make` calling vortan: a signal ignored when
// vortan started stays ignored for the task, and an inherited descriptor (a
// make jobserver's) stays open for it.
TEST(RunE2e, TasksInheritIgnoredSignalsAndDescriptors) {
  // The task sends SIGHUP to its own shell, which would end it before "survived" if the signal
  // were back at its default action.
  TempDir project = project_with(
      "[tasks.serve]\ncmd = \"kill -HUP $$; [ -e /proc/self/fd/7 ] && echo fd 7 open; echo "
      "survived\"\n");
  // A signal ignored through an empty trap stays ignored across exec, and so does the open
  // descriptor 7. The first word after the script becomes $0, hence the binary's path there.
  RunOutput run = testing::run_program(
      "sh",
      {"-c", "trap '' HUP; exec 7</dev/null; exec \"$0\" run serve", testing::vortan_binary()},
      [&] {
        testing::RunOptions options;
        options.cwd = project.path();
        return options;
      }());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("fd 7 open\nsurvived\n"), std::string::npos) << run.out;
}

// `vortan run test -- -k "login and not slow" --cov=src`: every word reaches
// `test` as written; its dependency gets none and keeps its cache.
TEST(RunE2e, ExtraArgumentsReachOnlyTheNamedTask) {
  // The word `test` after the inner script becomes its $0, so the extra arguments start at $1 and
  // each is printed in angle brackets. A phrase split at its spaces would show up as several
  // pairs.
  TempDir project(Files{
      {"vortan.toml",
       "[tasks.lint]\ncmd = \"echo lint $#\"\ninputs = [\"a.py\"]\n"
       "[tasks.test]\ncmd = \"sh -c 'for a; do printf \\\"<%s>\\\" \\\"$a\\\"; done; echo' test\"\n"
       "depends_on = [\"lint\"]\ninputs = [\"a.py\"]\n"},
      {"a.py", "x = 1\n"}});
  // Stores the result of `lint` without extra arguments; the later runs can be served from it only
  // if those arguments do not count for `lint`.
  ASSERT_EQ(run_in(project, {"run", "lint"}).status, 0);

  std::vector<std::string> args = {"run",      "test", "-w", "1", "--", "-k", "login and not slow",
                                   "--cov=src"};
  RunOutput dry =
      run_in(project, {"run", "test", "--dry-run", "--", "-k", "login and not slow", "--cov=src"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("  [lint] echo lint $#\n"), std::string::npos) << dry.out;
  // Only the word with spaces is quoted, which keeps the printed command usable in a shell.
  EXPECT_NE(dry.out.find("test -k 'login and not slow' --cov=src\n"), std::string::npos) << dry.out;

  // In the second round a.py is unchanged, yet the output of `test` must appear again, while
  // `lint` comes from its cache both times.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RunOutput run = run_in(project, args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("<-k><login and not slow><--cov=src>\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("lint (cached)"), std::string::npos) << run.out;
  }
}

TEST(RunE2e, DryRunOfAVeryLongChain) {
  // Each task depends on the one before, so a walk that recursed once per dependency would go
  // 50,000 calls deep and could exhaust the stack.
  constexpr int k_length = 50'000;
  std::string toml = "[tasks.t0]\ncmd = \"true\"\n";
  for (int i = 1; i < k_length; ++i) {
    toml += "[tasks.t" + std::to_string(i) + "]\ncmd = \"true\"\ndepends_on = [\"t" +
            std::to_string(i - 1) + "\"]\n";
  }
  TempDir project = project_with(toml);
  // Names just the last task, which pulls in the whole chain, and allows two minutes in place of
  // the usual one.
  RunOutput run = run_at(project.path(), {"run", "t" + std::to_string(k_length - 1), "--dry-run"},
                         {}, std::chrono::minutes(2));
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 500);
  EXPECT_TRUE(
      run.out.starts_with("ℹ 🔍 Validating environment...\nℹ 🌵 Dry Run Plan:\n"
                          "  [t0] true\n    ↳ no inputs declared\n  [t1] true\n"));
  // The name is k_length - 1 written out, so a change to the length has to be made here too.
  EXPECT_TRUE(run.out.ends_with("  [t49999] true\n    ↳ no inputs declared\n"));
}

}  // namespace
}  // namespace vortan
