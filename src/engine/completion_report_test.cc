/*
 * Feeds made-up results through `CompletionReports` and compares the text and totals that come
 * out. `Reporting` owns the console, settings and counters, so a test changes the settings first,
 * calls `report` once, and then reads the counters. One test covers the order of failures in
 * grouped output, the other the lines beneath a report.
 */
#include "engine/completion_report.h"

#include <gtest/gtest.h>

#include "testing/string_console.h"

namespace vortan {
namespace {

using testing::StringConsole;

// The reason is set even for cached results, so a missing explanation in the output shows that it
// was held back, not that there was none.
TaskResult result_of(bool success, std::int32_t exit_code, bool cached = false) {
  TaskResult result;
  result.success = success;
  result.exit_code = exit_code;
  result.cached = cached;
  result.reason = "src/app.py changed";
  return result;
}

// Prints what a run prints: the reports, in order, on a colourless console.
struct Reporting {
  StringConsole console;
  ExecutionSettings settings;
  WorkerContext context;
  RunStats stats;
  std::int32_t exit_code = 0;

  std::string report(const std::vector<std::pair<std::string, TaskResult>>& ended,
                     const std::map<std::string, TaskConfig>& tasks) {
    // `reports` only refers to the members of this struct, so the totals stay readable after it is
    // gone.
    CompletionReports reports(console, settings, context, stats, exit_code);
    for (const auto& [name, result] : ended) {
      reports.task_ended(name, result, tasks.at(name), std::nullopt);
    }
    reports.report_failures_last(tasks);
    return console.out_text();
  }
};

// On GitHub Actions the group left open at the end is the one people see:
// an untolerated failure's report waits for the others, and still sets the
// exit code.
TEST(CompletionReports, InGroupedCiOutputFailuresAreReportedLast) {
  std::map<std::string, TaskConfig> tasks = {{"lint", {}}, {"test", {}}, {"docs", {}}};
  // docs fails with 4 but is tolerated, so its report must not wait and its code must not become
  // the run's.
  tasks["docs"].ignore_errors = true;
  const std::vector<std::pair<std::string, TaskResult>> ended = {
      {"lint", result_of(false, 3)}, {"docs", result_of(false, 4)}, {"test", result_of(true, 0)}};
  for (bool ci : {true, false}) {
    SCOPED_TRACE(ci);
    Reporting run;
    run.settings.output = OutputChoice{.mode = OutputMode::Grouped, .ci_markers = ci};
    const std::string out = run.report(ended, tasks);
    const auto lint = out.find("lint");
    ASSERT_NE(lint, std::string::npos) << out;
    // `ci` doubles as the expected answer. lint ended first, so without markers its report comes
    // before the others; with markers it is put off and comes after both.
    EXPECT_EQ(lint > out.find("test"), ci) << out;
    EXPECT_EQ(lint > out.find("docs"), ci) << out;
    // With markers on, docs is reported before lint, yet the exit code is lint's 3 and not 4.
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.stats.failures, std::vector<std::string>{"lint"});
  }
}

TEST(CompletionReports, UnderATaskSaysWhyItIsAffectedAndWhyItRan) {
  struct Case {
    const char* name;
    bool explain;
    bool affected;
    TaskResult result;
    std::string want;  // the lines under the report
  };
  // Cached and from the remote cache at once: the one kind of cached result that still gets
  // explained.
  TaskResult restored = result_of(true, 0, true);
  restored.from_remote = true;
  const Case cases[] = {
      {"explained", true, false, result_of(true, 0), "  ↳ src/app.py changed\n"},
      {"not asked", false, false, result_of(true, 0), ""},
      {"a hit has nothing to explain", true, false, result_of(true, 0, true), ""},
      {"a restore is explained", true, false, restored,
       "  ↳ restored from the remote cache\n  ↳ src/app.py changed\n"},
      {"affected first", true, true, result_of(true, 0),
       "  ↳ affected: src/app.py; src/app.py changed\n"},
      {"affected alone", false, true, result_of(true, 0), "  ↳ affected: src/app.py\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reporting run;
    run.settings.explain = c.explain;
    if (c.affected) {
      run.settings.affected_by = {{"test", "src/app.py"}};
    }
    const std::string out = run.report({{"test", c.result}}, {{"test", {}}});
    // The first line is the task's report itself; the cases describe just what follows it.
    const auto line_end = out.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(out.substr(line_end + 1), c.want) << out;
  }
}

}  // namespace
}  // namespace vortan
