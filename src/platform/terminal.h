#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/colour.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

// Whether the file descriptor `fd` refers to a terminal.
bool is_terminal(int fd);

// Waits up to `timeout_ms` for input on `fd` and returns the bytes that
// arrived: nullopt when the time ran out, an empty string when a signal cut
// the wait short. Errors: the OS error; "The terminal closed" at the end of
// input.
Result<std::optional<std::string>> read_terminal_input(int fd, int timeout_ms);

// The process's controlling terminal opened for writing; the OS error when
// there is none.
Result<UniqueFd> open_controlling_terminal();

// The width in columns of the terminal on `fd`, queried now (it changes when
// the window is resized); nullopt when `fd` is not a terminal or reports 0.
std::optional<std::size_t> terminal_width(int fd);

// The terminal on `fd` in raw mode (no echo, no line editing, no signal keys:
// Ctrl-C arrives as byte 0x03) with the cursor hidden, for as long as the
// object lives. The previous settings come back when it is destroyed, and
// also when `restore_terminal` is called first, e.g. by the interrupt path.
// One raw-mode terminal at a time; main thread only.
class RawMode {
 public:
  // Switches `input_fd` to raw mode; cursor control goes to `output_fd`.
  // Errors: the OS error of tcgetattr/tcsetattr (e.g. not a terminal).
  static Result<RawMode> enter(int input_fd, int output_fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();

 private:
  RawMode() = default;
  bool active_ = false;
};

// Puts back the terminal settings saved by an active `RawMode` and shows the
// cursor again; does nothing when no terminal is in raw mode. Safe to call
// from any thread, more than once, and from a process that is about to end
// with `_Exit` (the interrupt handler should call it before it ends the
// process, so an interrupt while a prompt is open leaves a usable shell).
void restore_terminal();

// The descriptor (0, 1 or 2, the first that qualifies) of a terminal whose
// foreground process group is this process's own; -1 when there is none (no
// terminal, or the runner runs in the background). Any thread.
int foreground_terminal();

// The foreground process group of the terminal on `fd`; -1 when it is not
// a terminal. Any thread.
pid_t terminal_foreground_group(int fd);

// Makes `group` the foreground process group of the terminal on `fd`, with
// SIGTTOU blocked on the calling thread meanwhile (a group that is not in the
// foreground may then still hand the terminal over); failures are ignored.
// Any thread.
void set_terminal_foreground(int fd, pid_t group);

// While the runner is stopped (Ctrl-Z): puts back the settings an active
// `RawMode` replaced, and shows the cursor; `take_up_raw_mode` enters raw
// mode again on resume. Both do nothing when no terminal is in raw mode.
// Job-control thread.
void set_aside_raw_mode();
void take_up_raw_mode();

// A terminal's modes as a program left them (a task that turned echo off),
// to be put back when it gets the terminal again.
struct TerminalSettings {
  termios modes{};
};

// The settings of the terminal on `fd`; nullopt when it is not one.
std::optional<TerminalSettings> terminal_settings(int fd);

// Applies `settings` to the terminal on `fd` once its output has drained,
// with SIGTTOU blocked meanwhile; failures are ignored.
void apply_terminal_settings(int fd, const TerminalSettings& settings);

}  // namespace vortan::platform
