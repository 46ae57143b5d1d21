/*
 * Turns the completion of one task into what the schedule, the reports and the duration history
 * need. The status and the schedule's end are judged separately from the same `TaskResult`, and
 * both test `cancelled` first, so that neither a failure nor `ignore_errors` can override it.
 * Counting the results and printing them are left to other code.
 */
#include "engine/task_end.h"

#include <optional>
#include <utility>

#include "engine/run_report.h"

namespace vortan {

namespace {

// The status a task's result gives it in the report and the summary.
TaskStatus status_of(const TaskResult& result, const TaskConfig& task) {
  if (result.cancelled) {
    return TaskStatus::Cancelled;
  }
  if (result.cached) {
    return result.from_remote ? TaskStatus::Restored : TaskStatus::Cached;
  }
  return result.success       ? TaskStatus::Ok
         : task.ignore_errors ? TaskStatus::Warned
                              : TaskStatus::Failed;
}

}  // namespace

TaskEnd end_of(const TaskResult& result, const TaskConfig& task) {
  if (result.cancelled) {
    return TaskEnd::Halted;
  }
  return result.success || task.ignore_errors ? TaskEnd::Usable : TaskEnd::Failed;
}

TaskOutcome outcome_of(Completion& completion, const TaskConfig& task,
                       const std::vector<std::string>& secrets) {
  const TaskResult& result = *completion.result;
  // `phases` is moved out, so a second call for the same `completion` could not count on finding
  // the timed steps. Exit code, timeout and audit start unset and are filled in below.
  TaskOutcome outcome{.name = completion.name,
                      .status = status_of(result, task),
                      .exit_code = std::nullopt,
                      .duration = result.duration,
                      .reason = result.reason,
                      .command = redact_secrets(completion.command, secrets),
                      .cache_key = result.cache_key,
                      .timed_out = false,
                      .started = completion.started,
                      .ended = completion.ended,
                      .worker = completion.worker,
                      .span_id = completion.span_id,
                      .phases = std::move(completion.phases),
                      .audit = std::nullopt};
  // Leaving here keeps those three unset, whatever the result says about them.
  if (result.cancelled) {
    return outcome;
  }
  if (result.cached) {
    if (!result.from_remote) {
      outcome.reason.reset();
    }
  } else {
    outcome.exit_code = result.exit_code;
  }
  outcome.timed_out = result.timed_out;
  outcome.audit = completion.audit;
  return outcome;
}

bool note_duration(const std::string& name, const TaskResult& result, TaskHistory& history,
                   RunStats& stats) {
  stats.durations[name] = result.duration;
  if (result.cached) {
    if (result.produced_in) {
      stats.cache_saved[name] = *result.produced_in;
      history.record(name, *result.produced_in);
      return true;
    }
    // A local hit does not time the command, so the last recorded run stands in for the saving;
    // with none on record, no saving is noted.
    if (auto produced = history.last(name)) {
      stats.cache_saved[name] = *produced;
    }
    return false;
  }
  if (result.success) {
    history.record(name, result.duration);
    return true;
  }
  // A failed run counts in `stats.durations` above but leaves the history's earlier time in place.
  return false;
}

}  // namespace vortan
