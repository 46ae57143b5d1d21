/*
 * Checks, case by case, how a task's result is translated for the schedule, the report and the
 * duration history. The first test sends one result through both `end_of` and `outcome_of`, so the
 * two views of the same completion are compared side by side. The second gives `note_duration` a
 * history that already knows the task, and looks at the return value, the stats and the history
 * afterwards.
 */
#include "engine/task_end.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

using namespace std::chrono_literals;

TEST(TaskEnd, ACompletionEndsForTheScheduleAndTheReportAsItsResultSays) {
  struct Case {
    const char* name;
    bool success, cached, from_remote, cancelled, timed_out, ignore_errors;
    TaskEnd end;
    TaskStatus status;
    std::optional<std::int32_t> exit_code;
    bool keeps_reason;
  };
  // The flags follow the order of the fields: success, cached, from_remote, cancelled, timed_out,
  // ignore_errors. The last case sets the final three together, so `cancelled` has to win over
  // both the timeout and the tolerance.
  const Case cases[] = {
      {"ran", true, false, false, false, false, false, TaskEnd::Usable, TaskStatus::Ok, 3, true},
      {"a local hit says no reason and no exit code", true, true, false, false, false, false,
       TaskEnd::Usable, TaskStatus::Cached, std::nullopt, false},
      {"a restore keeps its reason", true, true, true, false, false, false, TaskEnd::Usable,
       TaskStatus::Restored, std::nullopt, true},
      {"a failure", false, false, false, false, true, false, TaskEnd::Failed, TaskStatus::Failed, 3,
       true},
      {"a tolerated failure is usable", false, false, false, false, false, true, TaskEnd::Usable,
       TaskStatus::Warned, 3, true},
      {"a cancelled task halts the run, tolerated or not", false, false, false, true, true, true,
       TaskEnd::Halted, TaskStatus::Cancelled, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskResult result;
    result.success = c.success;
    result.cached = c.cached;
    result.from_remote = c.from_remote;
    result.cancelled = c.cancelled;
    result.timed_out = c.timed_out;
    // Each case gets the same exit code, reason and cache key, so a field missing from the outcome
    // was dropped by `outcome_of`, not absent from the start.
    result.exit_code = 3;
    result.duration = 2s;
    result.reason = "src/app.py changed";
    result.cache_key = "k";
    TaskConfig task;
    task.ignore_errors = c.ignore_errors;
    EXPECT_EQ(end_of(result, task), c.end);

    Completion completion{
        .name = "lint", .result = result, .remote_warning = std::nullopt, .cache_notices = {}};
    completion.command = "ruff --token s3cr3t-value .";
    completion.worker = 2;
    completion.span_id = "span";
    completion.phases = {TaskPhase{.name = "fingerprint", .start = {}, .end = {}}};
    completion.audit = AuditFindings{.unselected_reads = {"a.py"}};
    // The secret is a part of one argument list, and just that part may turn into `***`.
    const TaskOutcome outcome = outcome_of(completion, task, {"s3cr3t-value"});
    EXPECT_EQ(outcome.name, "lint");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.duration, 2s);
    // A cancelled task keeps why it was started, though it never ended.
    EXPECT_EQ(outcome.reason.has_value(), c.keeps_reason || c.cancelled);
    EXPECT_EQ(outcome.audit.has_value(), !c.cancelled);
    // The cancelled case has its timeout flag set as well, and the outcome must not show it.
    EXPECT_EQ(outcome.timed_out, c.timed_out && !c.cancelled);
    EXPECT_EQ(outcome.command, "ruff --token *** .");
    EXPECT_EQ(outcome.cache_key, "k");
    EXPECT_EQ(outcome.worker, 2u);
    EXPECT_EQ(outcome.span_id, "span");
    EXPECT_EQ(outcome.phases.size(), 1u);
  }
}

TEST(TaskEnd, DurationsTeachTheHistoryOnlyWhatARunOrARestoreMeasured) {
  struct Case {
    const char* name;
    bool success, cached;
    std::optional<std::chrono::nanoseconds> produced_in;
    bool changed;
    std::optional<std::chrono::nanoseconds> saved;
    std::optional<std::chrono::nanoseconds> last;
  };
  // The history knew 7s for the task before.
  const Case cases[] = {
      {"a run is recorded", true, false, std::nullopt, true, std::nullopt, 2s},
      {"a failure is not", false, false, std::nullopt, false, std::nullopt, 7s},
      {"a local hit saved what the history last knew", true, true, std::nullopt, false, 7s, 7s},
      {"a restore saved what its entry says, and records it", true, true, 5s, true, 5s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskHistory history;
    // Three different times tell the sources apart: 7s is the earlier record, 2s this result's own
    // duration, 5s the entry's `produced_in`. For the local hit, 7s is the saving while 2s goes to
    // `durations`.
    history.record("t", 7s);
    RunStats stats;
    TaskResult result;
    result.success = c.success;
    result.cached = c.cached;
    result.produced_in = c.produced_in;
    result.duration = 2s;
    EXPECT_EQ(note_duration("t", result, history, stats), c.changed);
    EXPECT_EQ(stats.durations.at("t"), 2s);
    // An unset `saved` means the key must be missing altogether; a saving of zero would not pass.
    if (c.saved) {
      EXPECT_EQ(stats.cache_saved.at("t"), *c.saved);
    } else {
      EXPECT_FALSE(stats.cache_saved.contains("t"));
    }
    EXPECT_EQ(history.last("t"), c.last);
  }
}

}  // namespace
}  // namespace vortan
