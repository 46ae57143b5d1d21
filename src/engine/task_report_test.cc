#include "engine/task_report.h"

#include <gtest/gtest.h>

#include "testing/string_console.h"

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
  EXPECT_EQ(console.out_text(), "✔ lint (ok)\n✔ test (cached)\n");
  EXPECT_EQ(stats.succeeded, 1u);
  EXPECT_EQ(stats.cached, 1u);
  EXPECT_EQ(exit_code, 0);
}

TEST(TaskReport, TolerableFailureIsOnlyAWarning) {
  StringConsole console;
  RunStats stats;
  std::int32_t exit_code = 0;
  TaskConfig task;
  task.hint = "never shown";
  task.ignore_errors = true;
  TaskResult result = result_with(false, 3);
  result.captured_stderr = "boom";
  report_task_result(console, "lint", result, task, stats, exit_code, true);
  EXPECT_EQ(console.out_text(), "\U000F11CE Warning: Task 'lint' failed (ignored).\n");
  EXPECT_EQ(console.err_text(), "");
  EXPECT_EQ(stats.warned, 1u);
  EXPECT_EQ(exit_code, 0);
}

TEST(TaskReport, FailureInParallelRunShowsCapturedOutputAndHint) {
  StringConsole console;
  RunStats stats;
  std::int32_t exit_code = 0;
  TaskConfig task;
  task.hint = "Run the formatter first";
  TaskResult result = result_with(false, 2);
  result.captured_stdout = "out\n";
  result.captured_stderr = "bad \xFF byte";
  report_task_result(console, "test", result, task, stats, exit_code, true);
  EXPECT_EQ(console.out_text(),
            "✗ test (exit code 2)\n"
            "out\n\n"
            "\n💡 Tip for 'test' suggested fix:\n"
            "   Run the formatter first\n\n");
  EXPECT_EQ(console.err_text(), "bad \uFFFD byte\n");
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(exit_code, 2);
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
  std::string plain = console.paint("✔", Style{.colour = Colour::Green, .bold = true}) + " lint (" +
                      console.paint("ok", Style{.colour = Colour::Green}) + ")\n";
  EXPECT_EQ(console.out_text(), plain);
  EXPECT_NE(plain, "✔ lint (ok)\n");
}

}  // namespace
}  // namespace vortan
