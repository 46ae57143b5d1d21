#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "cache/remote_session.h"
#include "config/config.h"
#include "config/interpolate.h"
#include "engine/output_mode.h"
#include "engine/summary.h"
#include "engine/worker_pool.h"
#include "progress/progress.h"
#include "runner/run_command.h"

namespace vortan {

// How to execute a checked plan.
struct ExecutionSettings {
  std::uint64_t workers = 1;  // at least 1
  ExtraArgs extra_args;       // the words after "--", for the requested tasks
  VariableMap variables;
  platform::IgnoreSettings ignore;            // for fingerprints: where the global excludes live
  platform::Env env;                          // the environment the run sees, for `input_env`
  std::optional<RemoteCacheSettings> remote;  // the shared cache, when one is configured
  RemoteOpener open_remote = open_remote_cache;
  StartCheck before_start = {};  // see `WorkerContext::before_start`
  ThreadSpawner spawn = spawn_detached_thread;
  // Run every task that does not depend on a failure instead of stopping at
  // the first one.
  bool keep_going = false;
  // Where each task's lock file goes (`k_lock_directory` in the program);
  // no locking when empty.
  std::optional<std::string> lock_directory;
  // Every task runs whatever its cache says; records are stored as after
  // any run.
  bool force = false;
  // Print, under each task that ran (or was restored) instead of hitting
  // its cache, a dim line saying why.
  bool explain = false;
  // Trace each command (`--audit`) and what a finding does; `tracer` is the
  // tracer library's path when tracing.
  AuditMode audit = AuditMode::Off;
  std::optional<std::filesystem::path> tracer = {};
  // Work out why each task runs, for `explain` or a report; off, a miss
  // costs no comparison with the last success.
  bool reasons = true;
  // Whether each cached task's key is wanted (see `CacheContext::hit_keys`).
  bool hit_keys = true;
  // Texts no report may show (`input_env` values, the remote's token):
  // replaced in the commands kept in `RunStats::outcomes`.
  std::vector<std::string> secrets;
  // Told of each task as it is queued and as it ends, on the coordinator;
  // how an interrupted run can still write its report.
  std::function<void(const std::string& name)> on_queued;
  std::function<void(const TaskOutcome& outcome)> on_outcome;
  // How the tasks' output is shown.
  OutputChoice output = {};
  // With --affected: why each task is affected, shown as "↳ affected: …"
  // under its report.
  std::map<std::string, std::string> affected_by = {};
  // The trace the run belongs to, its span the parent of each task's (see
  // `WorkerContext::trace`); no `TRACEPARENT` for the tasks when its id is
  // empty.
  TraceContext trace = {};
  // Told of each task as a worker takes it up, on that worker's thread.
  std::function<void(const TaskStart&)> on_started;
};

// How an executed plan ended: the exit code of the failure that stopped it
// (0 when none did) and the run's counters and durations.
struct RunOutcome {
  std::int32_t exit_code = 0;
  RunStats stats;
};

// Executes `plan` (every name a task of `config`, each after its
// dependencies) on `settings.workers` threads through `runner`, printing each
// task's report and then the summary on `console` (with the one remote
// cache warning, if the remote failed, on its standard error); `display` shows progress
// when more than one task runs on more than one worker. At the first failure
// that is not tolerated it starts nothing more, stops the commands still
// running through `runner->cancel_running` and waits for them (reported as
// cancelled); with `settings.keep_going` it runs on instead, leaving out only
// the tasks that depend on a failure (reported as not run at the end). The
// exit code is the first failure's. Returns the error of a task that could
// not be executed (after stopping the others the same way), or a thread that
// could not be started, without a summary. No command of the run is left
// running when it returns, except after a refused thread. Never ends the
// process. Coordinator (the calling thread) only.
Result<RunOutcome> execute_plan(const Config& config, const std::vector<std::string>& plan,
                                const ExecutionSettings& settings,
                                std::shared_ptr<CommandRunner> runner, Console& console,
                                std::shared_ptr<ProgressDisplay> display);

}  // namespace vortan
