#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/trace_report.h"
#include "runner/captured_output.h"

namespace vortan {

// The two streams a command writes to.
enum class OutputStream : std::uint8_t { Stdout, Stderr };

// A run of bytes one stream delivered before the other delivered any: the
// order in which a command's output arrived, told by `size` bytes at a time.
struct OutputChunk {
  OutputStream stream = OutputStream::Stdout;
  std::uint64_t size = 0;
  bool operator==(const OutputChunk&) const = default;
};

// Adds `size` bytes of `stream` at the end of `order`, joining the last
// chunk when it is of the same stream.
inline void add_chunk(std::vector<OutputChunk>& order, OutputStream stream, std::uint64_t size) {
  if (size == 0) {
    return;
  }
  if (!order.empty() && order.back().stream == stream) {
    order.back().size += size;
    return;
  }
  order.push_back(OutputChunk{stream, size});
}

// A file a task's declared outputs held when it ended: its path from the
// project root and the SHA-256 of its content.
struct ProducedFile {
  std::string path;
  std::string sha256;
  bool operator==(const ProducedFile&) const = default;
};

// The outcome of one task. The captured streams are raw bytes; they are empty
// when output was not captured, on an interrupt and on a cache hit.
struct TaskResult {
  CapturedOutput captured_stdout;
  CapturedOutput captured_stderr;
  // The order in which the captured bytes arrived; empty when unknown
  // (then all of standard output comes first).
  std::vector<OutputChunk> output_order;
  // The captured output is a stored copy of the run that produced a cached
  // result, shown again.
  bool replayed = false;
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
  // What the task's declared outputs held when it ended, in path order, for
  // its dependents to compare with what they saw; null when it declares none
  // or its cache recorded none (no inputs, a failure, outputs it could not
  // read).
  std::shared_ptr<const std::vector<ProducedFile>> outputs_left;
  // The processes a daemon task left running, by process id; empty for any
  // other task.
  std::vector<std::int64_t> left_running;
  // What the command did, when it ran traced; null otherwise.
  std::shared_ptr<const platform::TraceSummary> trace = {};
};

}  // namespace vortan
