#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

// Whether this build carries the tracer library (the portable build does
// not).
bool tracer_built_in();

// The descriptor number a traced command finds its report file under.
inline constexpr int k_trace_descriptor = 1000;

// Writes the tracer library out under the user's cache directory
// ($XDG_CACHE_HOME, else $HOME/.cache, then vortan/tracer) once per version
// and content, and returns its path; a file already there with the same
// bytes is used as it is. The directory must belong to the user and be
// writable by nobody else, since every traced program loads the file.
// Errors: no tracer in this build, no cache directory, or the OS error.
// Any thread; the first success is kept for the process.
Result<std::filesystem::path> install_tracer(const Env& env);

// One traced command's report: an unlinked file opened for appending that
// the command gets as `k_trace_descriptor`, with the variables that load the
// tracer and point it there.
class TraceRecorder {
 public:
  static Result<TraceRecorder> start(const std::filesystem::path& library);

  // The variables to set in the command's environment: LD_PRELOAD (the
  // tracer in front of any `preload` already set) and VORTAN_TRACE.
  std::vector<std::pair<std::string, std::string>> environment(const std::string& preload) const;
  // The descriptor to hand to the child as `k_trace_descriptor`.
  int descriptor() const { return fd_.get(); }
  // Everything reported so far, from the start. The OS error of a read.
  Result<std::string> collect() const;

 private:
  TraceRecorder(UniqueFd fd, std::filesystem::path library, unsigned long dev, unsigned long ino)
      : fd_(std::move(fd)), library_(std::move(library)), dev_(dev), ino_(ino) {}
  UniqueFd fd_;
  std::filesystem::path library_;
  unsigned long dev_ = 0;
  unsigned long ino_ = 0;
};

}  // namespace vortan::platform
