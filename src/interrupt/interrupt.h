#pragma once

#include "base/error.h"

namespace vortan {

class Console;
class ChildRegistry;

// Installs the SIGINT hook: the handler only wakes a thread of its own, which
// runs `on_interrupt`. Called once, first thing at start-up; fails with the
// OS error when the handler or the thread cannot be set up.
Status install_interrupt_hook();

// Announces the shutdown, kills every registered child, confirms and ends the
// process with status 130. Runs on the interrupt thread.
[[noreturn]] void on_interrupt();

// The work of `on_interrupt` short of ending the process: prints the two
// messages on `console` around emptying `registry` for good, sending SIGKILL
// to every child not yet reaped and closing the pipes the entries hold.
void interrupt_cleanup(Console& console, ChildRegistry& registry);

}  // namespace vortan
