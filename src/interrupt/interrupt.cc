#include "interrupt/interrupt.h"

#include "base/output.h"

namespace vortan {

Status install_interrupt_hook() { return ok(); }

void on_interrupt() { exit_now(130); }

}  // namespace vortan
