/*
 * Runs finished tasks through report_task_result on a StringConsole and compares the exact text
 * left on standard output and standard error, and in most tests the counters or exit code as well.
 * Each test starts from result_with, adds a hint, captured output or a remote mark where it needs
 * one, and passes its own RunStats and an exit code of 0. The boolean after the exit code is
 * `parallel`, which decides whether captured output is printed. Since whole reports are compared,
 * a changed space, blank line or order of parts breaks them.
 */
#include "engine/task_report.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/string_console.h"
#include "util/utf8.h"

namespace vortan {
namespace {

using testing::StringConsole;

TaskResult result_with(bool success, int exit_code = 0, bool cached = false) {
  TaskResult result;
  result.success = success;
  result.exit_code = exit_code;
  result.cached = cached;
  return result;
}

TEST(TaskReport, ReportsSuccessAndCachedSuccess) {
  StringConsole console;
  RunStats stats;
  std::int32_t exit_code = 0;
  report_task_result(console, "lint", result_with(true), TaskConfig{}, stats, exit_code, true);
  report_task_result(console, "test", result_with(true, 0, true), TaskConfig{}, stats, exit_code,
                     true);
  // A remote restore takes the same branch as a local hit, so it raises the same counter and gets
  // the same label; the note below its line is the one difference.
  TaskResult restored = result_with(true, 0, true);
  restored.from_remote = true;
  report_task_result(console, "build", restored, TaskConfig{}, stats, exit_code, true);
  EXPECT_EQ(console.out_text(),
            "✔ lint (ok)\n✔ test (cached)\n✔ build (cached)\n  ↳ restored from the remote cache\n");
  EXPECT_EQ(stats.succeeded, 1u);
  EXPECT_EQ(stats.cached, 2u);
  EXPECT_EQ(exit_code, 0);
}

// A tolerated failure is a warning that does not fail the run, but its
// output and hint are shown as a failure's are.
TEST(TaskReport, TolerableFailureWarnsWithItsOutputAndHint) {
  StringConsole console;
  RunStats stats;
  std::int32_t exit_code = 0;
  TaskConfig task;
  task.hint = "Run the formatter";
  task.ignore_errors = true;
  TaskResult result = result_with(false, 3);
  result.captured_stderr = "boom";
  report_task_result(console, "lint", result, task, stats, exit_code, true);
  EXPECT_EQ(console.out_text(),
            "⚠ Warning: Task 'lint' failed (ignored).\n"
            "\n💡 Tip for 'lint' suggested fix:\n   Run the formatter\n\n");
  // The captured text lacks a final newline and gets one; it goes to standard error, so the
  // warning and the tip stand next to each other above.
  EXPECT_EQ(console.err_text(), "boom\n");
  EXPECT_EQ(stats.warned, 1u);
  // The task's own 3 is not passed on: the tolerated branch returns before `exit_code` is touched.
  EXPECT_EQ(exit_code, 0);
}

TEST(TaskReport, FailureInParallelRunShowsReasonCapturedOutputAndHint) {
  StringConsole console;
  RunStats stats;
  std::int32_t exit_code = 0;
  TaskConfig task;
  task.hint = "Run the formatter first";
  TaskResult result = result_with(false, 2);
  result.captured_stdout = "out\n";
  // 0xFF cannot occur in UTF-8, so it is expected back as one U+FFFD.
  result.captured_stderr = "bad \xFF byte";
  // Why it ran comes under its line, before what it printed and the hint.
  report_task_result(console, "test", result, task, stats, exit_code, true, "src/app.py changed");
  EXPECT_EQ(console.out_text(),
            "✗ test (exit code 2)\n"
            "  ↳ src/app.py changed\n"
            "out\n\n"
            "\n💡 Tip for 'test' suggested fix:\n"
            "   Run the formatter first\n\n");
  EXPECT_EQ(console.err_text(), "bad \uFFFD byte\n");
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(exit_code, 2);
}

// Output too large for memory comes back from its temporary file whole, in
// order, with a character cut between pieces put together again.
TEST(TaskReport, FailurePrintsSpilledOutputWhole) {
  // One byte short of the limit: the first of the check mark's three bytes still fits in memory,
  // and the other two do not.
  std::string text(CapturedOutput::k_memory_limit - 1, 'x');
  text += "\xe2\x9c\x94";  // straddles the end of what stays in memory
  // At least three read pieces long, so the text cannot come back in a single read.
  for (int i = 0; text.size() < 3 * CapturedOutput::k_read_piece; ++i) {
    text += "line " + std::to_string(i) + " \xe2\x9c\x94\n";
  }
  text += "\xff";
  TaskResult result = result_with(false, 1);
  ASSERT_TRUE(result.captured_stdout.append(text).has_value());
  ASSERT_TRUE(result.captured_stderr.append("short").has_value());

  StringConsole console;
  RunStats stats;
  std::int32_t exit_code = 0;
  report_task_result(console, "big", result, TaskConfig{}, stats, exit_code, true);
  // Compared inside EXPECT_TRUE, so a mismatch does not dump both huge strings into the test log.
  EXPECT_TRUE(console.out_text() == "✗ big (exit code 1)\n" + lossy_utf8(text) + "\n");
  EXPECT_EQ(console.err_text(), "short\n");
}

TEST(TaskReport, FailureInSequentialRunRepeatsNoOutput) {
  StringConsole console;
  RunStats stats;
  std::int32_t exit_code = 0;
  TaskResult result = result_with(false, 1);
  result.captured_stdout = "already on the terminal";
  report_task_result(console, "test", result, TaskConfig{}, stats, exit_code, false);
  EXPECT_EQ(console.out_text(), "✗ test (exit code 1)\n");
  EXPECT_EQ(console.err_text(), "");
}

TEST(TaskReport, ColoursOnlyWhatIsStyled) {
  StringConsole console(/*colour=*/true);
  RunStats stats;
  std::int32_t exit_code = 0;
  report_task_result(console, "lint", result_with(true), TaskConfig{}, stats, exit_code, false);
  // 1;32 is bold green and 32 plain green; the name and the brackets stay outside the escapes, and
  // each styled piece carries its own reset.
  EXPECT_EQ(console.out_text(), "\x1b[1;32m✔\x1b[0m lint (\x1b[32mok\x1b[0m)\n");
}

}  // namespace
}  // namespace vortan
