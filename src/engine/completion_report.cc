/*
 * Turns each ended task into console output while keeping the run's counts and exit code up to
 * date. `task_ended` either reports at once or puts a failure aside in `failures_last_`;
 * `report_failures_last` then sends those through the same `report`. It therefore has to be called
 * after the last `task_ended`, or the failures put aside are neither printed nor counted.
 */
#include "engine/completion_report.h"

#include "engine/task_output.h"
#include "engine/task_report.h"

namespace vortan {

namespace {

// The line under a task's report: with --affected why it is affected, first;
// with --explain why it ran (or was restored) instead of hitting its cache.
std::optional<std::string> explanation(const ExecutionSettings& settings, const std::string& name,
                                       const TaskResult& result) {
  std::optional<std::string> why;
  // A local cache hit gives no line even if it carries a reason. A restore from the remote cache
  // is also marked cached, hence the separate test for `from_remote`.
  if (settings.explain && result.reason && (!result.cached || result.from_remote)) {
    why = result.reason;
  }
  // This part does not depend on `explain`. With "src/app.py" here and the reason "src/app.py
  // changed", the line reads "affected: src/app.py; src/app.py changed"; without `explain` it
  // stops before the semicolon.
  if (auto found = settings.affected_by.find(name); found != settings.affected_by.end()) {
    return "affected: " + found->second + (why ? "; " + *why : "");
  }
  return why;
}

}  // namespace

CompletionReports::CompletionReports(Console& console, const ExecutionSettings& settings,
                                     WorkerContext& context, RunStats& stats,
                                     std::int32_t& exit_code)
    : console_(console),
      settings_(settings),
      context_(context),
      stats_(stats),
      exit_code_(exit_code) {}

void CompletionReports::print(const std::function<void()>& write) {
  // The bar is touched only in a parallel run, so `progress.bar` must be set whenever `parallel`
  // is.
  if (context_.parallel) {
    context_.progress.bar->suspend(write);
  } else {
    write();
  }
}

void CompletionReports::cache_warnings(const Completion& completion) {
  if (completion.remote_warning) {
    print([&] { report_remote_cache_failure(console_, *completion.remote_warning); });
  }
  for (const std::string& text : completion.cache_notices) {
    print([&] { report_cache_warning(console_, text); });
  }
}

void CompletionReports::task_ended(const std::string& name, const TaskResult& result,
                                   const TaskConfig& task,
                                   const std::optional<AuditFindings>& audit) {
  const OutputChoice& output = settings_.output;
  if (output.mode == OutputMode::Grouped && output.ci_markers && !result.success &&
      !task.ignore_errors) {
    // Name and result are copied, because the caller's references need not last until the end of
    // the run.
    failures_last_.emplace_back(name, result);
  } else {
    report(name, result, task);
  }
  // The audit does not wait with a failure's report; it is printed now in either case.
  if (audit) {
    print([&] { report_audit(console_, name, *audit, settings_.audit == AuditMode::Strict); });
  }
}

void CompletionReports::report(const std::string& name, const TaskResult& result,
                               const TaskConfig& task) {
  // A task that had the terminal to itself wrote its output there.
  const bool captured = context_.capture && !context_.streamed.contains(name);
  print([&] {
    report_with_output(console_, name, result, task, stats_, exit_code_, settings_.output, captured,
                       line_prefix(console_, name, context_.prefix_width),
                       explanation(settings_, name, result));
  });
}

void CompletionReports::cancelled(const std::string& name) {
  ++stats_.cancelled;
  print([&] { report_cancelled(console_, name); });
}

void CompletionReports::not_run(const std::string& name) {
  ++stats_.not_run;
  print([&] { report_not_run(console_, name); });
}

void CompletionReports::untrusted_entries() {
  // A null `remote` means there is nothing to count, so it is tested before the call.
  if (context_.remote != nullptr && context_.remote->untrusted_entries() > 0) {
    print([&] {
      report_cache_warning(console_,
                           untrusted_entries_warning(context_.remote->untrusted_entries()));
    });
  }
}

// The list is not emptied afterwards, so a second call would report and count the same failures
// again. `tasks` must contain each name put aside, since `at` throws for an unknown one.
void CompletionReports::report_failures_last(const std::map<std::string, TaskConfig>& tasks) {
  for (const auto& [name, result] : failures_last_) {
    report(name, result, tasks.at(name));
  }
}

}  // namespace vortan
