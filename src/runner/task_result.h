#pragma once

#include <chrono>
#include <cstdint>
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
};

}  // namespace vortan
