#include "interrupt/interrupt.h"
#include "platform/process_console.h"

#include "base/console.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runner/child_registry.h"

#include <chrono>
#include <vector>

namespace vortan {

Status install_interrupt_hook() { return platform::run_on_sigint(&on_interrupt); }

namespace {

// How long the interrupt thread waits for commands being spawned to be
// registered, so that it can kill them too.
constexpr std::chrono::milliseconds k_spawn_wait{2000};

// How long each shutdown message may take to be written: a paused pager on
// standard output must not keep the process from ending.
constexpr std::chrono::milliseconds k_message_bound{200};

void kill_children(std::vector<ChildHandle> handles) {
  // Nobody reaps the children taken out of the registry, so their process ids
  // cannot have been reused.
  for (ChildHandle& handle : handles) {
    if (!handle.wait_status) {
      platform::kill_process(static_cast<pid_t>(handle.pid));
    }
    close_pipes(handle);
  }
}

}  // namespace

void stop_children(ChildRegistry& registry) {
  // Shutting the registry also turns away commands that workers try to spawn
  // from now on; those already being spawned are waited for and killed too.
  kill_children(registry.shut_down());
  (void)registry.wait_for_spawns(k_spawn_wait);
  kill_children(registry.drain());
}

void announce_shutdown(Console& console) {
  console.out_bounded("\n" +
                          console.paint("🛑 Shutdown signal received! Cleaning up processes...",
                                        Style{.colour = Colour::Red, .bold = true}) +
                          "\n",
                      k_message_bound);
  console.out_bounded(
      console.paint("✔ Cleanup complete. Exiting.", Style{.colour = Colour::Yellow}) + "\n",
      k_message_bound);
}

void interrupt_cleanup(Console& console, ChildRegistry& registry) {
  stop_children(registry);
  announce_shutdown(console);
}

void on_interrupt() {
  // The children go first, before anything that could wait on the terminal.
  stop_children(ChildRegistry::process_registry());
  // A prompt may have the terminal in raw mode; give the user their terminal
  // back before anything is printed.
  platform::restore_terminal();
  announce_shutdown(process_console());
  exit_now(130);
}

}  // namespace vortan
