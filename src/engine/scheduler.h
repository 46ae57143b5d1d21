#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/console.h"
#include "config/config.h"
#include "config/interpolate.h"
#include "engine/summary.h"
#include "engine/worker_pool.h"
#include "progress/progress.h"
#include "runner/run_command.h"

namespace vortan {

// One request to run tasks, as the command line, the picker or watch mode
// make it.
struct RunRequest {
  std::vector<std::string> tasks;
  std::string workers = "auto";
  bool dry_run = false;
  std::vector<std::string> args;
  std::optional<std::string> tag;
  std::map<std::string, std::string> variables;  // the -k pairs, later ones applied
};

// Finds, enters and loads the project, plans and checks the request, then runs
// it on worker threads and prints the reports and the summary. Ends the
// process itself after a failed pre-flight (status 1) or a failed task (its
// exit code). Main thread only.
Status run_tasks(const RunRequest& request);

// How to execute a checked plan.
struct ExecutionSettings {
  std::uint64_t workers = 1;            // at least 1
  std::vector<std::string> extra_args;  // the words after "--"
  VariableMap variables;
  ThreadSpawner spawn = spawn_detached_thread;
};

// How an executed plan ended: the exit code of the failure that stopped it
// (0 when none did) and the run's counters and durations.
struct RunOutcome {
  std::int32_t exit_code = 0;
  RunStats stats;
};

// Executes `plan` (every name a task of `config`, each after its
// dependencies) on `settings.workers` threads through `runner`, printing each
// task's report and then the summary on `console`; `display` shows progress
// when more than one task runs on more than one worker. Stops at the first
// failure that is not tolerated. Returns the error of a task that could not
// be executed, or a thread that could not be started, without a summary.
// The workers are stopped when it returns; one still executing a command
// finishes it first and keeps `runner` alive until then. Never ends the
// process. Coordinator (the calling thread) only.
Result<RunOutcome> execute_plan(const Config& config, const std::vector<std::string>& plan,
                                const ExecutionSettings& settings,
                                std::shared_ptr<CommandRunner> runner, Console& console,
                                std::shared_ptr<ProgressDisplay> display);

}  // namespace vortan
