#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/console.h"
#include "cache/audit.h"
#include "config/config.h"
#include "engine/summary.h"
#include "runner/task_result.h"

namespace vortan {

// Prints the report of one completed task on `console` and counts it in
// `stats`: a success line, a warning for a tolerated failure, or a failure
// line (with the captured output when `parallel`, and the task's hint), in
// which case `exit_code` becomes the task's exit code unless an earlier
// failure set it. `reason`, when given, is printed as `report_reason` does
// right under the line (and the note of a restore), before any output or
// hint. A timed-out task says so with its limit; output that could not be
// kept is a warning on standard error naming the task and the cause.
void report_task_result(Console& console, const std::string& name, const TaskResult& result,
                        const TaskConfig& task, RunStats& stats, std::int32_t& exit_code,
                        bool parallel, const std::optional<std::string>& reason = std::nullopt);

// Prints "  ↳ {reason}", dimmed, under a task's result: why it ran.
void report_reason(Console& console, const std::string& reason);

// Prints "⊘ {name} (cancelled)" for a task stopped because the run stopped.
void report_cancelled(Console& console, const std::string& name);

// Prints "⊘ {name} (not run: a dependency failed)".
void report_not_run(Console& console, const std::string& name);

// Prints "⊘ {name} (not affected)" for a task an `--affected` run leaves out.
void report_not_affected(Console& console, const std::string& name);

// Prints "⚠ Remote cache unavailable: {reason}" ("⚠" in yellow) on the
// standard error of `console`: the run goes on without the remote.
void report_remote_cache_failure(Console& console, const std::string& reason);

// "⚠ {text}" on standard error, for the run's other cache warnings.
void report_cache_warning(Console& console, const std::string& text);

// The audit's lines under a task's report; with `strict`, a task with a
// finding also gets the line that says it failed for them.
void report_audit(Console& console, const std::string& task, const AuditFindings& findings,
                  bool strict);

}  // namespace vortan
