#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/console.h"
#include "cache/audit.h"
#include "cache/task_phases.h"
#include "config/config.h"
#include "runner/task_result.h"

namespace vortan {

using Durations = std::unordered_map<std::string, std::chrono::nanoseconds>;

// How one planned task ended.
enum class TaskStatus { Ok, Cached, Restored, Failed, Warned, Cancelled, NotRun };

// The name of `status` as the report writes it: "ok", "cached",
// "restored", "failed", "warned", "cancelled", "not run".
std::string_view task_status_name(TaskStatus status);

// One planned task as the run left it, for the report. `exit_code` and
// `duration` are unset for a task that never ended on its own, `reason` for
// a hit, `cache_key` for a task the cache bypasses.
struct TaskOutcome {
  std::string name;
  TaskStatus status = TaskStatus::NotRun;
  std::optional<std::int32_t> exit_code = {};
  std::optional<std::chrono::nanoseconds> duration = {};
  std::optional<std::string> reason = {};
  std::optional<std::string> command = {};  // as expanded for the run
  std::optional<std::string> cache_key = {};
  // Failed (or tolerated) because its `timeout` stopped it.
  bool timed_out = false;
  // When its worker took it up and handed it back, which worker that was
  // (from 1), the id
  // of its span in the run's trace, and the cache's timed steps; unset for
  // a task that never started.
  std::optional<std::chrono::steady_clock::time_point> started = {};
  std::optional<std::chrono::steady_clock::time_point> ended = {};
  std::optional<std::uint64_t> worker = {};
  std::string span_id = {};
  TaskPhases phases = {};
  // What the audit found when its command ran traced.
  std::optional<AuditFindings> audit = {};
};

// The record of one run: when scheduling began, how long each completed task
// took, and how the completions were counted. Touched by the coordinator only.
struct RunStats {
  std::chrono::steady_clock::time_point start;
  Durations durations;
  // For each cached task whose result some earlier run produced, how long
  // that run took.
  Durations cache_saved;
  std::uint64_t succeeded = 0;
  std::uint64_t cached = 0;
  std::uint64_t failed = 0;
  std::uint64_t warned = 0;
  // Stopped while running because the run stopped.
  std::uint64_t cancelled = 0;
  // Left out because a task they depend on failed (keep-going).
  std::uint64_t not_run = 0;
  // The names of the failed tasks, in the order their reports were printed.
  std::vector<std::string> failures;
  // Each task that ended, in the order it ended; see `task_outcomes`.
  std::vector<TaskOutcome> outcomes;
  // Each daemon task that left processes running, with their ids, in the
  // order the tasks ended.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> left_running;
};

// Every task of `plan` in plan order with its outcome from `stats`; a task
// that has none never started ("not run").
std::vector<TaskOutcome> task_outcomes(const RunStats& stats, const std::vector<std::string>& plan);

// A time span as users see it: two decimals, rounded half up, in the largest
// of s, ms, µs and ns in which the span is at least 1 (chosen before
// rounding), no space before the unit: "1.50s", "1000.00ms", "0.00ns".
std::string format_duration(std::chrono::nanoseconds span);

// A chain of dependent tasks, first to run first, and its total duration.
struct Chain {
  std::vector<std::string> names;
  std::chrono::nanoseconds length{0};
};

// The heaviest chain of completed tasks: for each name of `plan` in order the
// heaviest chain ending there, keeping the earlier one on a tie. Each task
// and dependency edge is visited once; deep chains use no recursion.
Chain critical_path(const std::map<std::string, TaskConfig>& tasks,
                    const std::vector<std::string>& plan, const Durations& durations);

// Prints the summary: counts, the wall time from `stats.start` to `now`, the
// time saved by running tasks side by side and by the cache (each left out
// when nothing was saved), and the critical path with each task's duration
// and a tip naming its slowest task that is not `interactive` (none when
// every task of the path is); then one line per daemon task that left
// processes running: "ℹ Left running: serve-db (pid 1234)".
void print_summary(Console& console, const RunStats& stats,
                   const std::map<std::string, TaskConfig>& tasks,
                   const std::vector<std::string>& plan, std::chrono::steady_clock::time_point now);

}  // namespace vortan
