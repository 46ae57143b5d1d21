#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "cache/audit.h"
#include "config/config.h"
#include "engine/scheduler.h"
#include "engine/summary.h"
#include "engine/worker_pool.h"
#include "runner/task_result.h"

namespace vortan {

// What a run prints as its tasks end, on `console`, with a parallel run's
// progress bar suspended around each print: the cache warnings a completion
// brings, each task's report (its output as the output mode shows it, with
// "↳ affected: …" and, with --explain, why it ran beneath) and its audit,
// the cancelled tasks and those left out. Each report is counted in `stats`;
// `exit_code` becomes the first reported failure's. In grouped output with
// CI markers a failure's report waits for `report_failures_last`, so that
// the group left open at the end is the failure's. Coordinator only.
class CompletionReports {
 public:
  // `settings` and `context` are the run's; all five outlive this.
  CompletionReports(Console& console, const ExecutionSettings& settings, WorkerContext& context,
                    RunStats& stats, std::int32_t& exit_code);

  // The remote cache's failure, once per run, and the other cache notices
  // that `completion` carries, on standard error.
  void cache_warnings(const Completion& completion);

  // `name`, configured as `task`, ended with `result` (not a cancelled
  // one), `audit` being what tracing its command found.
  void task_ended(const std::string& name, const TaskResult& result, const TaskConfig& task,
                  const std::optional<AuditFindings>& audit);

  // "⊘ {name} (cancelled)": the run stopped it.
  void cancelled(const std::string& name);

  // "⊘ {name} (not run: a dependency failed)".
  void not_run(const std::string& name);

  // How many entries of the shared cache were refused for want of a trusted
  // signature, once at the end, when any were.
  void untrusted_entries();

  // The failures whose reports waited, in the order they ended; `tasks`
  // configures them.
  void report_failures_last(const std::map<std::string, TaskConfig>& tasks);

 private:
  void print(const std::function<void()>& write);
  void report(const std::string& name, const TaskResult& result, const TaskConfig& task);

  Console& console_;
  const ExecutionSettings& settings_;
  WorkerContext& context_;
  RunStats& stats_;
  std::int32_t& exit_code_;
  std::vector<std::pair<std::string, TaskResult>> failures_last_;
};

}  // namespace vortan
