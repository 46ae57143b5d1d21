#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "engine/summary.h"
#include "platform/env.h"

namespace vortan {

// What the JSON report and the CI step summary say about one run.
struct RunReport {
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  std::int32_t exit_status = 0;
  bool interrupted = false;
  std::vector<TaskOutcome> tasks;  // in plan order
  Chain critical_path;
  // The moment the run began on the clock the tasks' start times are read on.
  std::chrono::steady_clock::time_point clock_start = {};
};

// The report as a JSON document: "version", "start" (UTC, ISO 8601 with
// milliseconds), "duration_ms", "exit_status", "interrupted", and "tasks",
// each with "name", "status", "exit_code", "duration_ms", "reason",
// "command", "cache_key", "start_ms" (when its worker took it up, since the
// run began) and "worker" (which one, from 1) (null where unknown).
std::string format_run_report(const RunReport& report);

// The report as Markdown for a CI job's summary page: a table of the tasks
// (status as the report names it, "timed out" for a task its time limit
// stopped; duration; cached or not) and the critical path with durations.
std::string format_step_summary(const RunReport& report);

// `command` with every text of `secrets` at least four bytes long replaced
// by "***": a report or a summary never shows a value the run was told is
// secret or that came from an `input_env` variable.
std::string redact_secrets(std::string command, const std::vector<std::string>& secrets);

// The values of the `input_env` variables of every task of `tasks`, as
// `env` holds them, for `redact_secrets`.
std::vector<std::string> input_env_secrets(const std::map<std::string, TaskConfig>& tasks,
                                           const platform::Env& env);

}  // namespace vortan
