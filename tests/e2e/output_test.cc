// How a run shows its tasks' output: the four output modes, the log markers
// of GitHub Actions, the requested task and interactive tasks writing to the
// terminal, and a cached task's output replayed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::RunOutput;
using testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A passing task and a failing one that writes its streams in turn, with
// pauses so that the order in which they wrote is plain.
constexpr const char* k_pass_and_fail =
    "[tasks.pass]\ncmd = \"echo p-out; echo p-err >&2\"\n"
    "[tasks.fail]\ncmd = \"echo f1; sleep 0.2; echo f2 >&2; sleep 0.2; echo f3; exit 2\"\n";

RunOutput run_in(const TempDir& project, const std::vector<std::string>& args, EnvChanges env = {},
                 std::string stdin_text = "") {
  testing::RunOptions options;
  options.cwd = project.path();
  options.env = std::move(env);
  options.stdin_text = std::move(stdin_text);
  return testing::run_vortan(args, options);
}

// Both streams through one pipe, as a terminal or a CI log shows them.
RunOutput run_merged(const TempDir& project, const std::string& args, EnvChanges env = {}) {
  testing::RunOptions options;
  options.cwd = project.path();
  options.env = std::move(env);
  return testing::run_program(
      "sh", {"-c", "exec '" + testing::vortan_binary() + "' " + args + " 2>&1"}, options);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every mode on a run of a passing and a failing task: what each stream
// holds, and the order the failure's lines were written in.
TEST(OutputE2e, EachModeShowsTheTasksOutputItsWay) {
  TempDir project(Files{{"vortan.toml", k_pass_and_fail}});
  struct Case {
    std::string mode;
    std::vector<std::string> out;     // each in standard output
    std::vector<std::string> err;     // each in standard error
    std::vector<std::string> absent;  // in neither
    std::vector<std::string> merged;  // in this order, both streams through one pipe
  };
  const Case cases[] = {
      {"failures",
       {"✔ pass (ok)\n", "✗ fail (exit code 2)\nf1\nf3\n\n"},
       {"f2\n"},
       {"p-out", "p-err"},
       {"✗ fail (exit code 2)\nf1\nf2\nf3\n"}},
      {"grouped",
       {"✔ pass (ok)\np-out\np-err\n", "✗ fail (exit code 2)\nf1\nf2\nf3\n"},
       {},
       {"::group::"},
       {"✗ fail (exit code 2)\nf1\nf2\nf3\n"}},
      {"prefixed",
       {"pass │ p-out\n", "fail │ f1\n", "fail │ f3\n", "✔ pass (ok)\n", "✗ fail (exit code 2)\n"},
       {"pass │ p-err\n", "fail │ f2\n"},
       {"\nf1\n"},
       {"fail │ f1\n", "fail │ f2\n", "fail │ f3\n", "✗ fail (exit code 2)\n"}},
      {"stream",
       {"f1\nf3\n✗ fail (exit code 2)\n"},
       {"f2\n"},
       {"│"},
       {"f1\nf2\nf3\n✗ fail (exit code 2)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RunOutput run = run_in(project, {"run", "pass", "fail", "-w", "2", "--output", c.mode});
    EXPECT_EQ(run.status, 2);
    for (const std::string& part : c.out) {
      EXPECT_TRUE(has(run.out, part)) << part << "\n--- out:\n" << run.out;
    }
    for (const std::string& part : c.err) {
      EXPECT_TRUE(has(run.err, part)) << part << "\n--- err:\n" << run.err;
    }
    for (const std::string& part : c.absent) {
      EXPECT_FALSE(has(run.out + run.err, part)) << part << "\n" << run.out << run.err;
    }
    RunOutput merged = run_merged(project, "run pass fail -w 2 --output " + c.mode);
    std::size_t at = 0;
    for (const std::string& part : c.merged) {
      at = merged.out.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << "\n--- merged:\n" << merged.out;
    }
  }
}

// Lines a command writes to its two streams in quick succession keep their
// order in grouped mode, whether the task runs alone or beside another: the
// block is one stream, on standard output.
TEST(OutputE2e, GroupedKeepsTheOrderOfLinesWrittenTogether) {
  TempDir project(Files{{"vortan.toml",
                         "[tasks.fail]\ncmd = \"echo out1; echo err1 >&2; echo out2; exit 3\"\n"
                         "[tasks.pass]\ncmd = \"echo p1; echo p2 >&2; echo p3\"\n"}});
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"run", "fail", "--output", "grouped"}, "✗ fail (exit code 3)\nout1\nerr1\nout2\n"},
      {{"run", "pass", "fail", "-w", "2", "--output", "grouped"},
       "✗ fail (exit code 3)\nout1\nerr1\nout2\n"},
      {{"run", "pass", "--output", "grouped"}, "✔ pass (ok)\np1\np2\np3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunOutput run = run_in(project, c.args);
    EXPECT_TRUE(has(run.out, c.want)) << run.out;
    EXPECT_EQ(run.err, "") << run.err;
  }
}

// The mode comes from --output, else VORTAN_OUTPUT, else the CI variables.
TEST(OutputE2e, ModeFollowsTheEnvironment) {
  TempDir project(Files{{"vortan.toml", k_pass_and_fail}});
  RunOutput from_env =
      run_in(project, {"run", "pass", "fail", "-w", "2"}, {{"VORTAN_OUTPUT", "prefixed"}});
  EXPECT_TRUE(has(from_env.out, "pass │ p-out\n")) << from_env.out;

  RunOutput flag_wins = run_in(project, {"run", "pass", "fail", "-w", "2", "--output", "failures"},
                               {{"VORTAN_OUTPUT", "prefixed"}, {"CI", "true"}});
  EXPECT_FALSE(has(flag_wins.out, "p-out")) << flag_wins.out;

  RunOutput other_ci = run_in(project, {"run", "pass", "fail", "-w", "2"}, {{"CI", "true"}});
  EXPECT_TRUE(has(other_ci.out, "✔ pass (ok)\np-out\n")) << other_ci.out;
  EXPECT_FALSE(has(other_ci.out, "::")) << other_ci.out;

  RunOutput wrong = run_in(project, {"run", "pass"}, {{"VORTAN_OUTPUT", "loud"}});
  EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
  EXPECT_EQ(wrong.out,
            "✗ VORTAN_OUTPUT: invalid output mode 'loud' (expected failures, grouped, prefixed or "
            "stream)\n");
}

// On GitHub Actions each success's output is a folded group; the failure
// comes last, open, after an error annotation.
TEST(OutputE2e, GithubActionsGroupsAndAnnotates) {
  TempDir project(Files{{"vortan.toml", k_pass_and_fail}});
  RunOutput run = run_in(project, {"run", "pass", "fail", "-w", "2"}, {{"GITHUB_ACTIONS", "true"}});
  EXPECT_EQ(run.status, 2);
  const std::string group = "::group::pass\np-out\np-err\n::endgroup::\n✔ pass (ok)\n";
  const std::string failure =
      "::error title=Task 'fail' failed::exit code 2\n✗ fail (exit code 2)\nf1\nf2\nf3\n";
  ASSERT_TRUE(has(run.out, group)) << run.out;
  ASSERT_TRUE(has(run.out, failure)) << run.out;
  EXPECT_LT(run.out.find(group), run.out.find(failure));
  EXPECT_FALSE(has(run.out, "::group::fail")) << run.out;
}

// A failure that ignore_errors tolerates still shows what went wrong.
TEST(OutputE2e, TolerableFailureShowsItsOutputAndHint) {
  TempDir project(Files{{"vortan.toml",
                         "[tasks.lint]\ncmd = \"echo lint-out; exit 1\"\nignore_errors = true\n"
                         "hint = \"run the formatter\"\n"
                         "[tasks.other]\ncmd = \"true\"\n"}});
  RunOutput run = run_in(project, {"run", "lint", "other", "-w", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.out, "Warning: Task 'lint' failed (ignored).\nlint-out\n")) << run.out;
  EXPECT_TRUE(has(run.out, "Tip for 'lint' suggested fix:\n   run the formatter\n")) << run.out;
}

// The task asked for, run last and alone, writes to the terminal as it
// goes, though its dependency ran captured beside nothing.
TEST(OutputE2e, RequestedTaskLeftAloneStreams) {
  TempDir project(
      Files{{"vortan.toml",
             "[tasks.setup]\ncmd = \"echo setup-out\"\n"
             "[tasks.other]\ncmd = \"echo other-out\"\n"
             "[tasks.test]\ncmd = \"echo test-out\"\ndepends_on = [\"setup\", \"other\"]\n"}});
  RunOutput run = run_in(project, {"run", "test", "-w", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.out, "test-out\n✔ test (ok)\n")) << run.out;
  EXPECT_FALSE(has(run.out, "setup-out")) << run.out;
}

// An interactive task waits for the others, reads the keyboard, and
// nothing starts beside it.
TEST(OutputE2e, InteractiveTaskRunsAloneWithTheTerminal) {
  TempDir project(
      Files{{"vortan.toml",
             "[tasks.slow]\ncmd = \"sleep 0.3; echo slow-done\"\n"
             "[tasks.ask]\ncmd = \"read answer; echo got $answer\"\ninteractive = true\n"
             "[tasks.after]\ncmd = \"echo after-out\"\ndepends_on = [\"ask\"]\n"
             "[tasks.all]\ncmd = \"true\"\ndepends_on = [\"slow\", \"after\"]\n"}});
  RunOutput run = run_in(project, {"run", "all", "-w", "4", "--output", "grouped"}, {}, "hello\n");
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(has(run.out, "got hello\n✔ ask (ok)\n")) << run.out;
  EXPECT_LT(run.out.find("✔ slow (ok)"), run.out.find("got hello")) << run.out;
  EXPECT_LT(run.out.find("got hello"), run.out.find("✔ after (ok)\nafter-out\n")) << run.out;
}

// A cached task's output comes back in grouped and prefixed mode, marked
// as replayed; the default mode stays quiet on a hit.
TEST(OutputE2e, CacheHitReplaysTheOutputOfItsRun) {
  TempDir project(
      Files{{"vortan.toml",
             "[tasks.build]\ncmd = \"echo built-it; echo warned >&2\"\ninputs = [\"src.txt\"]\n"
             "[tasks.other]\ncmd = \"true\"\n"},
            {"src.txt", "a"}});
  RunOutput first = run_in(project, {"run", "build", "other", "-w", "2"});
  ASSERT_EQ(first.status, 0) << first.err;
  RunOutput quiet = run_in(project, {"run", "build", "other", "-w", "2"});
  EXPECT_TRUE(has(quiet.out, "✔ build (cached)\n")) << quiet.out;
  EXPECT_FALSE(has(quiet.out, "built-it")) << quiet.out;

  RunOutput grouped = run_in(project, {"run", "build", "other", "-w", "2", "--output", "grouped"});
  EXPECT_TRUE(has(grouped.out, "✔ build (cached)\n  ↳ output replayed from the cache\nbuilt-it\n"))
      << grouped.out;
  EXPECT_TRUE(has(grouped.err, "warned\n")) << grouped.err;

  RunOutput prefixed =
      run_in(project, {"run", "build", "other", "-w", "2", "--output", "prefixed"});
  EXPECT_TRUE(has(prefixed.out, "↳ output replayed from the cache\nbuild │ built-it\n"))
      << prefixed.out;
}

}  // namespace
}  // namespace vortan
