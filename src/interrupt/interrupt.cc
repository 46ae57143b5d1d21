#include "interrupt/interrupt.h"
#include "platform/process_console.h"

#include "base/console.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runner/child_registry.h"

namespace vortan {

Status install_interrupt_hook() { return platform::run_on_sigint(&on_interrupt); }

void interrupt_cleanup(Console& console, ChildRegistry& registry) {
  console.out("\n" +
              console.paint("🛑 Shutdown signal received! Cleaning up processes...",
                            Style{.colour = Colour::Red, .bold = true}) +
              "\n");
  // Shutting the registry also turns away commands that workers spawn from
  // now on, so none of them outlives the process. Nobody reaps the children
  // taken out here, so their process ids cannot have been reused.
  for (ChildHandle& handle : registry.shut_down()) {
    if (!handle.wait_status) {
      platform::kill_process(static_cast<pid_t>(handle.pid));
    }
    close_pipes(handle);
  }
  console.out(console.paint("✔ Cleanup complete. Exiting.", Style{.colour = Colour::Yellow}) +
              "\n");
}

void on_interrupt() {
  // A prompt may have the terminal in raw mode; give the user their terminal
  // back before anything is printed.
  platform::restore_terminal();
  interrupt_cleanup(process_console(), ChildRegistry::process_registry());
  exit_now(130);
}

}  // namespace vortan
