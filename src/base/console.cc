#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vortan {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a closed pipe or full disk: the text is lost, nothing more to do
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes straight to the file descriptors so that text from worker threads,
// the interrupt thread and child processes interleaves only at whole strings.
class ProcessConsole final : public Console {
 public:
  ProcessConsole() : Console(false) {}
  void out(std::string_view text) override {
    std::lock_guard lock(mutex_);
    write_all(STDOUT_FILENO, text);
  }
  void err(std::string_view text) override {
    std::lock_guard lock(mutex_);
    write_all(STDERR_FILENO, text);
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

void print_info(Console& console, std::string_view message) {
  console.out(console.paint("ℹ", Style{.colour = Colour::Blue, .bold = true}) + " " +
              std::string(message) + "\n");
}

void print_error(Console& console, std::string_view message) {
  console.out(console.paint("✗", Style{.colour = Colour::Red, .bold = true}) + " " +
              console.paint(message, Style{.colour = Colour::Red}) + "\n");
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vortan
