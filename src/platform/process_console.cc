#include "platform/process_console.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"

namespace vortan {

namespace {

// Writes straight to the file descriptors so that text from worker threads,
// the interrupt thread and child processes interleaves only at whole strings.
class ProcessConsole final : public Console {
 public:
  ProcessConsole() : Console(false) {}
  void out(std::string_view text) override {
    std::lock_guard lock(mutex_);
    Status written = platform::write_all(platform::k_standard_output, text);
    if (!written && !output_failure_) {
      output_failure_ = std::move(written).error();
    }
  }
  void out_bounded(std::string_view text, std::chrono::milliseconds bound) override {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // A worker may be stuck writing to a paused pager while holding the lock.
    // Polled with try_lock rather than a timed lock, whose clock-based wait
    // the thread checker cannot follow.
    std::unique_lock lock(mutex_, std::defer_lock);
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)platform::write_within(platform::k_standard_output, text, deadline);
  }
  void err(std::string_view text) override {
    std::lock_guard lock(mutex_);
    // Standard error is where failures are told; if it fails too, there is
    // no one left to tell.
    (void)platform::write_all(platform::k_standard_error, text);
  }
  std::optional<Error> output_failure() {
    std::lock_guard lock(mutex_);
    return output_failure_;
  }

 private:
  std::mutex mutex_;
  std::optional<Error> output_failure_;
};

ProcessConsole& the_console() {
  // Never destroyed: threads may still print while the process ends.
  static auto* console = new ProcessConsole();
  return *console;
}

}  // namespace

Console& process_console() { return the_console(); }

std::optional<Error> process_output_failure() { return the_console().output_failure(); }

void init_process_console(bool stdout_is_tty, const std::map<std::string, std::string>& env) {
  process_console().set_colour(colour_wanted(stdout_is_tty, env));
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vortan
