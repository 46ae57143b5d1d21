#include "interrupt/job_control.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runner/child_registry.h"

namespace vortan {

namespace {

std::mutex g_screen_mutex;
ScreenAround g_screen;

// What a stop set aside, to be given back on resume. Touched by the
// job-control thread alone.
struct Held {
  int terminal_fd = -1;
  pid_t group = -1;
  std::optional<platform::TerminalSettings> modes;
};

// The last stop's, whose terminal modes a command that stops again before
// it got the terminal back keeps.
Held g_last_held;

// Every registered command's group and every orphan the tasks left that no
// daemon owns gets `signal`.
void signal_tasks(platform::StopSignal signal) {
  ChildRegistry& registry = ChildRegistry::process_registry();
  const pid_t own_group = platform::own_process_group();
  for (const ChildHandle& handle : registry.running()) {
    if (!handle.wait_status) {
      platform::send_stop_signal(static_cast<pid_t>(handle.pid), handle.own_group, signal);
    }
  }
  for (const Orphan& orphan : registry.adopted_to_suspend()) {
    platform::send_stop_signal(orphan.pid, orphan.group == orphan.pid && orphan.group != own_group,
                               signal);
  }
}

void stop_run(int signal) {
  // SIGSTOP rather than SIGTSTP: a task may catch or ignore the latter.
  signal_tasks(platform::StopSignal::Pause);
  // A command that holds the terminal gives it back, its modes kept for
  // later. It is the command's again on resume even when it did not hold it
  // now (continued in the background, it stopped at its first read).
  Held held;
  for (const ChildHandle& handle : ChildRegistry::process_registry().running()) {
    if (handle.terminal_fd < 0) {
      continue;
    }
    held.terminal_fd = handle.terminal_fd;
    held.group = static_cast<pid_t>(handle.pid);
    if (platform::terminal_foreground_group(handle.terminal_fd) == held.group) {
      held.modes = platform::terminal_settings(handle.terminal_fd);
      platform::set_terminal_foreground(handle.terminal_fd, platform::own_process_group());
    } else if (g_last_held.group == held.group) {
      held.modes = g_last_held.modes;
    }
  }
  g_last_held = held;
  platform::set_aside_raw_mode();
  ScreenAround screen;
  {
    std::lock_guard lock(g_screen_mutex);
    screen = g_screen;
  }
  auto stop = [signal] { platform::stop_self(signal); };
  if (screen) {
    screen(stop);
  } else {
    stop();
  }
  // Continued: the terminal goes back first, so that the command does not
  // stop again at its first read; but only when the runner was continued
  // in the foreground (`fg`). Continued in the background (`bg`), the
  // command stops again at its first read of the terminal, and so does the
  // run, as any program's would.
  platform::take_up_raw_mode();
  if (held.terminal_fd >= 0 &&
      platform::terminal_foreground_group(held.terminal_fd) == platform::own_process_group()) {
    if (held.modes) {
      platform::apply_terminal_settings(held.terminal_fd, *held.modes);
    }
    platform::set_terminal_foreground(held.terminal_fd, held.group);
  }
  // The tasks continue now, before the stop counts as over: the SIGCONT that
  // continued the runner may reach its handler only later, and an executor
  // must not take its command's stop for a new Ctrl-Z meanwhile.
  signal_tasks(platform::StopSignal::Continue);
}

void continue_run() { signal_tasks(platform::StopSignal::Continue); }

}  // namespace

Status install_job_control() { return platform::run_on_job_signals(&stop_run, &continue_run); }

void set_stop_screen(ScreenAround around) {
  std::lock_guard lock(g_screen_mutex);
  g_screen = std::move(around);
}

}  // namespace vortan
