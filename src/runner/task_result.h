#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runner/captured_output.h"

namespace vortan {

// The outcome of one task. The captured streams are raw bytes; they are empty
// when output was not captured, on an interrupt and on a cache hit.
struct TaskResult {
  CapturedOutput captured_stdout;
  CapturedOutput captured_stderr;
  std::chrono::nanoseconds duration{0};
  std::int32_t exit_code = 0;
  bool success = false;
  bool cached = false;
  // A cached result restored from the shared remote cache.
  bool from_remote = false;
  // How long the run that produced a restored result took, as the remote
  // entry says; unset when it does not say.
  std::optional<std::chrono::nanoseconds> produced_in;
  // Stopped before its end because the run stopped (a failure elsewhere, a
  // watch restart); `success` is false.
  bool cancelled = false;
  // Stopped because its time limit passed; `exit_code` is 124.
  bool timed_out = false;
  // Why part of the captured output could not be kept (the temporary file
  // could not be written); what fitted in memory is there.
  std::optional<std::string> output_lost;
  // Why a task with a cache ran (or was restored) rather than hit: "no
  // record yet", "src/app.py changed", … Unset for a hit.
  std::optional<std::string> reason;
  // The key the task's result is, or would be, shared under; unset for a
  // task the cache bypasses.
  std::optional<std::string> cache_key;
};

}  // namespace vortan
