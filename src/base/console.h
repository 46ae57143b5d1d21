#pragma once

#include <string>
#include <string_view>

#include "base/colour.h"

namespace vortan {


// Where the program's text goes. One real implementation writes to the
// process's standard streams; tests use a StringConsole. Writes of whole
// strings are atomic with respect to each other (the real console locks).
class Console {
 public:
  explicit Console(bool colour) : colour_(colour) {}
  virtual ~Console() = default;

  // Standard output.
  virtual void out(std::string_view text) = 0;
  // Standard error.
  virtual void err(std::string_view text) = 0;

  bool colour() const { return colour_; }
  void set_colour(bool colour) { colour_ = colour; }
  // `text` in `style` when this console draws colour.
  std::string paint(std::string_view text, Style style) const {
    return ::vortan::paint(text, style, colour_);
  }

 private:
  bool colour_;
};

// The process console. Colour is decided once by `init_process_console`;
// before that it is off.
Console& process_console();
// Decides colour for the process console from the terminal and `env` rules.
void init_process_console(bool stdout_is_tty, const std::map<std::string, std::string>& env);

// "ℹ" (bold blue), a space, `message`, a line break, on standard output.
void print_info(Console& console, std::string_view message);
// "✗" (bold red), a space, `message` in red, a line break, on standard output.
void print_error(Console& console, std::string_view message);

// Flushes the standard streams and ends the process with `status` at once,
// without running static destructors (worker threads may still be running).
[[noreturn]] void exit_now(int status);

}  // namespace vortan
