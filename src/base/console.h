#pragma once

#include <chrono>
#include <map>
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
  // Standard output for the last words of a process that is ending: given up
  // after about `bound` when the stream does not take the text (a paused
  // pager), so that printing never keeps the process alive.
  virtual void out_bounded(std::string_view text, std::chrono::milliseconds bound) {
    (void)bound;
    out(text);
  }

  bool colour() const { return colour_; }
  void set_colour(bool colour) { colour_ = colour; }
  // `text` in `style` when this console draws colour.
  std::string paint(std::string_view text, Style style) const {
    return ::vortan::paint(text, style, colour_);
  }

 private:
  bool colour_;
};

// Sends what would go to standard output to standard error instead, so
// that a JSON document is all that standard output carries.
class OnStandardError final : public Console {
 public:
  explicit OnStandardError(Console& inner) : Console(inner.colour()), inner_(inner) {}
  void out(std::string_view text) override { inner_.err(text); }
  void err(std::string_view text) override { inner_.err(text); }
  void out_bounded(std::string_view text, std::chrono::milliseconds bound) override {
    (void)bound;
    inner_.err(text);
  }

 private:
  Console& inner_;
};

// "ℹ" (bold blue), a space, `message`, a line break, on standard output.
void print_info(Console& console, std::string_view message);
// "✗" (bold red), a space, `message` in red, a line break, on standard output.
void print_error(Console& console, std::string_view message);

}  // namespace vortan
