#include "platform/process_console.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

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
    (void)platform::write_all(platform::k_standard_output, text);  // nowhere left to report a failure
  }
  void err(std::string_view text) override {
    std::lock_guard lock(mutex_);
    (void)platform::write_all(platform::k_standard_error, text);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

Console& process_console() {
  // Never destroyed: threads may still print while the process ends.
  static auto* console = new ProcessConsole();
  return *console;
}

void init_process_console(bool stdout_is_tty, const std::map<std::string, std::string>& env) {
  process_console().set_colour(colour_wanted(stdout_is_tty, env));
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vortan
