/*
 * Checks both report formats against one fixed run, and the redaction of commands against a table
 * of cases. The JSON is parsed back and read field by field, while the Markdown is searched for
 * whole lines. The tests address tasks of the shared sample by index, so its order is part of what
 * they rely on.
 */
#include "engine/run_report.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;

// Builds a run whose tasks each bring out a different row: plain success, both kinds of cache hit,
// a name with a bar, failure, cancellation, not run, and a time limit with either status. The
// times need not add up, as "slow" takes 5 s in a run of 2.5 s; the formatters do not compare
// them. A new task belongs at the end, and the expected count and status list must grow with it.
RunReport sample() {
  RunReport report;
  // The odd 123 ms are there to show that the fraction of a second survives into the "start" text.
  report.start = std::chrono::system_clock::time_point(1'700'000'000'123ms);
  report.duration = 2500ms;
  report.exit_status = 3;
  // Fields not named here keep their defaults, which is how the "unknown" values arise that must
  // come out as null.
  report.tasks = {
      {.name = "build",
       .status = TaskStatus::Ok,
       .exit_code = 0,
       .duration = 1500ms,
       .reason = "src/app.py changed (+2 more)",
       .command = "make \"all\"",
       .cache_key = std::string(64, 'a')},
      {.name = "lint", .status = TaskStatus::Restored, .duration = 2ms, .reason = "no record yet"},
      {.name = "a|b", .status = TaskStatus::Cached, .duration = 1ms},
      {.name = "test", .status = TaskStatus::Failed, .exit_code = 3, .duration = 1000ms},
      {.name = "serve", .status = TaskStatus::Cancelled, .duration = 900ms},
      {.name = "deploy", .status = TaskStatus::NotRun},
      {.name = "slow",
       .status = TaskStatus::Failed,
       .exit_code = 124,
       .duration = 5s,
       .timed_out = true},
      {.name = "docs",
       .status = TaskStatus::Warned,
       .exit_code = 124,
       .duration = 5s,
       .timed_out = true},
  };
  // 1500 ms of "build" and 1000 ms of "test" make the 2500 ms.
  report.critical_path = Chain{{"build", "test"}, 2500ms};
  return report;
}

// The report reads back with every field, unknown ones as null.
TEST(RunReport, JsonReadsBackWithEveryField) {
  auto value = parse_json(format_run_report(sample()));
  // An assertion rather than an expectation, since the lines below dereference the value.
  ASSERT_TRUE(value.has_value()) << format_run_report(sample());
  EXPECT_EQ(value->find("start")->text, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(value->find("duration_ms")->text, "2500");
  EXPECT_EQ(value->find("exit_status")->text, "3");
  EXPECT_FALSE(value->find("interrupted")->boolean);
  const auto& tasks = value->find("tasks")->items;
  ASSERT_EQ(tasks.size(), 8u);
  EXPECT_EQ(tasks[0].find("reason")->text, "src/app.py changed (+2 more)");
  EXPECT_EQ(tasks[0].find("command")->text, "make \"all\"");
  EXPECT_EQ(tasks[0].find("cache_key")->text, std::string(64, 'a'));
  // The last two tasks hit their time limit, yet the JSON keeps the plain "failed" and "warned";
  // only the step summary words them differently.
  const char* statuses[] = {"ok",        "restored", "cached", "failed",
                            "cancelled", "not run",  "failed", "warned"};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].find("status")->text, statuses[i]);
  }
  // "deploy" never ran, so it has neither value. Reading the kind through the pointer also relies
  // on the key being present, with null as its value.
  EXPECT_EQ(tasks[5].find("exit_code")->kind, JsonValue::Kind::Null);
  EXPECT_EQ(tasks[5].find("duration_ms")->kind, JsonValue::Kind::Null);
  EXPECT_EQ(tasks[2].find("reason")->kind, JsonValue::Kind::Null);
}

TEST(RunReport, StepSummaryTablesTasksAndTheCriticalPath) {
  const std::string text = format_step_summary(sample());
  // Rows are matched from the first bar to the line break, so all four columns are checked
  // together. "lint" has a duration of 2 ms but must show a dash, because it was restored.
  for (const char* line :
       {"### ❌ vortan run failed\n", "| Task | Status | Duration | Cached |\n",
        "| build | ok | 1.50s | no |\n", "| lint | restored | – | yes (remote) |\n",
        "| a\\|b | cached | – | yes |\n", "| deploy | not run | – | no |\n",
        "| serve | cancelled | 900.00ms | no |\n", "| slow | timed out | 5.00s | no |\n",
        "| docs | warned (timed out) | 5.00s | no |\n",
        "**Critical path** (2.50s):\n\n1. build (1.50s)\n2. test (1.00s)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

// An audited task carries its three lists whole, in the report and in a
// table of the step summary; a task that was not traced carries none.
TEST(RunReport, AuditListsGoToTheReportAndTheStepSummary) {
  RunReport report = sample();
  // Two lists filled and one empty, so one task covers the joined paths, a single path and the
  // dash.
  report.tasks[0].audit = AuditFindings{.unselected_reads = {"setup.cfg", "tox.ini"},
                                        .outside_writes = {},
                                        .untraceable = {"tools/sreader"}};
  // Audited with no findings, which differs from not audited: the JSON must carry the object while
  // the summary must leave the task out.
  report.tasks[3].audit = AuditFindings{};
  auto value = parse_json(format_run_report(report));
  ASSERT_TRUE(value.has_value());
  const auto& tasks = value->find("tasks")->items;
  const JsonValue* audit = tasks[0].find("audit");
  ASSERT_NE(audit, nullptr);
  ASSERT_EQ(audit->find("unselected_reads")->items.size(), 2u);
  EXPECT_EQ(audit->find("unselected_reads")->items[1].text, "tox.ini");
  EXPECT_TRUE(audit->find("outside_writes")->items.empty());
  EXPECT_EQ(audit->find("untraceable")->items[0].text, "tools/sreader");
  EXPECT_NE(tasks[3].find("audit"), nullptr);
  EXPECT_EQ(tasks[1].find("audit"), nullptr);

  const std::string text = format_step_summary(report);
  EXPECT_NE(text.find("| build | setup.cfg, tox.ini | – | tools/sreader |\n"), std::string::npos)
      << text;
  // The search starts at the audit heading because "test" does have a row in the task table above
  // it. The check before this one has already shown that the audit table exists.
  EXPECT_EQ(text.find("| test |", text.find("**Audit**")), std::string::npos) << text;
  EXPECT_EQ(format_step_summary(sample()).find("**Audit**"), std::string::npos);
}

TEST(RunReport, SecretsLeaveTheCommand) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> secrets;
    std::string want;
  };
  // In the second case the shorter secret is listed first on purpose: without the sorting the
  // result would be "echo ***ef".
  const Case cases[] = {
      {"each occurrence",
       "curl -H 'Bearer tok3n' https://x/tok3n",
       {"tok3n"},
       "curl -H 'Bearer ***' https://x/***"},
      {"the longer first", "echo abcdef", {"abcd", "abcdef"}, "echo ***"},
      {"short values stay", "pytest -n 1", {"1"}, "pytest -n 1"},
      {"no secret", "echo hi", {}, "echo hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.command, c.secrets), c.want);
  }
}

}  // namespace
}  // namespace vortan
