#pragma once

#include "base/error.h"

namespace vortan {

// Installs the SIGINT hook: the handler only wakes a thread of its own, which
// runs `on_interrupt`. Called once, first thing at start-up.
Status install_interrupt_hook();

// Announces the shutdown, kills every registered child, confirms and ends the
// process with status 130.
[[noreturn]] void on_interrupt();

}  // namespace vortan
