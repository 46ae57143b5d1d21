#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/files.h"

namespace vortan::platform {

namespace {

// The settings to restore. Written by `RawMode::enter` before `g_raw_active`
// is set, read only by whoever clears the flag, so one restore runs at most.
termios g_saved_settings;
termios g_raw_settings;
std::atomic<int> g_raw_input_fd{-1};
std::atomic<int> g_raw_output_fd{-1};
std::atomic<bool> g_raw_active{false};

constexpr std::string_view k_show_cursor = "\x1b[?25h";
constexpr std::string_view k_hide_cursor = "\x1b[?25l";

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

int foreground_terminal() {
  pid_t own = ::getpgrp();
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::isatty(fd) == 1 && ::tcgetpgrp(fd) == own) {
      return fd;
    }
  }
  return -1;
}

namespace {

// Runs `change` (a change to the terminal's settings or foreground) with
// SIGTTOU blocked in this thread: from a background group the kernel would
// otherwise stop the whole runner for it.
template <class Change>
void with_sigttou_blocked(const Change& change) {
  sigset_t ttou;
  sigset_t before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
  change();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

pid_t terminal_foreground_group(int fd) { return fd < 0 ? -1 : ::tcgetpgrp(fd); }

void set_terminal_foreground(int fd, pid_t group) {
  if (fd < 0 || group <= 0) {
    return;
  }
  with_sigttou_blocked([&] { ::tcsetpgrp(fd, group); });
}

Result<std::optional<std::string>> read_terminal_input(int fd, int timeout_ms) {
  pollfd input{fd, POLLIN, 0};
  int ready = ::poll(&input, 1, timeout_ms);
  if (ready < 0) {
    return errno == EINTR ? Result<std::optional<std::string>>(std::string())
                          : Result<std::optional<std::string>>(os_error(errno));
  }
  if (ready == 0) {
    return std::optional<std::string>();
  }
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return std::optional<std::string>(std::string());
  }
  if (n < 0) {
    return os_error(errno);
  }
  if (n == 0) {
    return make_error("The terminal closed");
  }
  return std::optional<std::string>(std::string(buffer, static_cast<std::size_t>(n)));
}

Result<UniqueFd> open_controlling_terminal() {
  UniqueFd fd(retry_on_interrupt([] { return ::open("/dev/tty", O_WRONLY | O_CLOEXEC); }));
  if (!fd.valid()) {
    return os_error(errno);
  }
  return fd;
}

std::optional<std::size_t> terminal_width(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return size.ws_col;
}

Result<RawMode> RawMode::enter(int input_fd, int output_fd) {
  if (g_raw_active.load()) {
    return make_error("The terminal is already in raw mode");
  }
  termios settings{};
  if (::tcgetattr(input_fd, &settings) != 0) {
    return os_error(errno);
  }
  g_saved_settings = settings;
  settings.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  settings.c_cflag |= CS8;
  // Output processing stays on so that "\n" still starts a new line.
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  // TCSANOW keeps keys typed before the prompt appeared.
  if (::tcsetattr(input_fd, TCSANOW, &settings) != 0) {
    return os_error(errno);
  }
  g_raw_settings = settings;
  g_raw_input_fd.store(input_fd);
  g_raw_output_fd.store(output_fd);
  g_raw_active.store(true);
  (void)write_all(output_fd, k_hide_cursor);  // a terminal that has gone needs no cursor
  RawMode mode;
  mode.active_ = true;
  return mode;
}

RawMode::RawMode(RawMode&& other) noexcept : active_(other.active_) { other.active_ = false; }

RawMode::~RawMode() {
  if (active_) {
    restore_terminal();
  }
}

namespace {

// Puts the terminal in `settings` and shows or hides the cursor. Bounded:
// this also runs on the way out after Ctrl-C, when a terminal stopped with
// Ctrl-S must not keep the process alive.
void apply_raw_state(const termios& settings, std::string_view cursor) {
  ::tcsetattr(g_raw_input_fd.load(), TCSANOW, &settings);
  (void)write_within(g_raw_output_fd.load(), cursor,
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
}

}  // namespace

void restore_terminal() {
  if (g_raw_active.exchange(false)) {
    apply_raw_state(g_saved_settings, k_show_cursor);
  }
}

void set_aside_raw_mode() {
  if (g_raw_active.load()) {
    apply_raw_state(g_saved_settings, k_show_cursor);
  }
}

void take_up_raw_mode() {
  if (g_raw_active.load()) {
    apply_raw_state(g_raw_settings, k_hide_cursor);
  }
}

std::optional<TerminalSettings> terminal_settings(int fd) {
  TerminalSettings saved;
  if (fd < 0 || ::tcgetattr(fd, &saved.modes) != 0) {
    return std::nullopt;
  }
  return saved;
}

void apply_terminal_settings(int fd, const TerminalSettings& settings) {
  if (fd < 0) {
    return;
  }
  with_sigttou_blocked([&] { ::tcsetattr(fd, TCSADRAIN, &settings.modes); });
}

}  // namespace vortan::platform
