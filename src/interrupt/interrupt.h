#pragma once

#include "base/error.h"

namespace vortan {

class Console;
class ChildRegistry;

// Installs the SIGINT hook: the handler only wakes a thread of its own, which
// runs `on_interrupt`. Called once, first thing at start-up; fails with the
// OS error when the handler or the thread cannot be set up.
Status install_interrupt_hook();

// Kills every registered child (and any being spawned), announces the
// shutdown, confirms and ends the process with status 130. Runs on the interrupt thread.
[[noreturn]] void on_interrupt();

// Empties `registry` for good, sending SIGKILL to every child not yet reaped
// and closing the pipes the entries hold; waits (briefly) for commands being
// spawned at that moment and kills them as well.
void stop_children(ChildRegistry& registry);

// Prints the two shutdown messages, each given up after a short bound when
// standard output does not take it.
void announce_shutdown(Console& console);

// The work of `on_interrupt` short of ending the process: `stop_children`,
// then `announce_shutdown`.
void interrupt_cleanup(Console& console, ChildRegistry& registry);

}  // namespace vortan
