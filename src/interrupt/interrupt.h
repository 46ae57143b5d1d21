#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "platform/process.h"
#include "runner/run_command.h"

namespace vortan {

class Console;
class ChildRegistry;

// Makes the runner the reaper of its tasks' orphans and installs the hook
// for SIGINT, SIGTERM and SIGHUP: the handler only wakes a thread of its
// own, which runs `on_interrupt`. Called once, first thing at
// start-up; fails with the OS error when the handler or the thread cannot be
// set up.
Status install_interrupt_hook();

// Restores the terminal, announces the shutdown, stops every registered child
// (and any being spawned) and waits for them, confirms and ends the process
// with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for
// SIGHUP). Runs on the interrupt thread.
[[noreturn]] void on_interrupt();

// Sets what `on_interrupt` does once every child is gone, just before the
// process ends with `status`: a run's last records, such as its report.
// Empty clears it. Any thread; the hook runs on the interrupt thread.
void set_interrupt_last_words(std::function<void(int status)> hook);

// How `stop_children` stops the commands.
struct StopSettings {
  // Sent first to each command's process group (or the command alone when
  // it shares the runner's group); SIGKILL follows after `grace`.
  platform::StopSignal first = platform::StopSignal::Interrupt;
  // Whether the terminal delivered `first` to the runner's whole group
  // already: commands sharing that group then do not get it twice.
  bool group_has_it = false;
  std::chrono::milliseconds grace = stop_grace();
  // Polled while waiting: true cuts the grace short (a second Ctrl-C).
  std::function<bool()> hurry = [] { return false; };
};

// Empties `registry` for good, sends `settings.first` to every child not yet
// reaped (its whole group when it has one of its own) and closes the pipes
// the entries hold; waits (briefly) for commands being spawned at that moment
// and stops them as well. Then reaps the children and waits for their groups
// to empty, sending SIGKILL to what is left after the grace period. Returns
// when they are all gone, or a short while after SIGKILL.
void stop_children(ChildRegistry& registry, const StopSettings& settings = {});

// Prints the first shutdown message, bounded as `announce_shutdown`.
void announce_stopping(Console& console);

// Prints the confirmation, bounded as `announce_shutdown`.
void announce_stopped(Console& console);

// The work `on_interrupt` does before it ends the process: the first
// message, `stop_children` with `settings`, then the confirmation.
void interrupt_cleanup(Console& console, ChildRegistry& registry,
                       const StopSettings& settings = {});

}  // namespace vortan
