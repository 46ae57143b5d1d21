/*
 * Keeps the bar in step with the workers. Both functions tell the clock first, then refresh the
 * expected end so that it counts the change, then update the shared count and the message. Without
 * a clock only the time estimate is left out.
 */
#include "engine/run_progress.h"

#include "util/display_text.h"

namespace vortan {

namespace {

void show_expected_end(RunProgress& progress) {
  if (progress.clock != nullptr) {
    progress.bar->set_expected_end(progress.clock->expected_end(std::chrono::steady_clock::now()));
  }
}

}  // namespace

void show_task_started(RunProgress& progress, const std::string& name) {
  if (progress.clock != nullptr) {
    progress.clock->started(name, std::chrono::steady_clock::now());
  }
  show_expected_end(progress);
  unsigned active = progress.active.fetch_add(1) + 1;
  progress.bar->set_message("Running: " + display(name) + " (" + std::to_string(active) +
                            " active)");
}

void show_task_finished(RunProgress& progress, const std::string& name) {
  if (progress.clock != nullptr) {
    progress.clock->finished(name);
  }
  show_expected_end(progress);
  // fetch_sub returns the count before the decrement: 1 means nothing runs any more, 3 gives "2
  // tasks in flight".
  unsigned before = progress.active.fetch_sub(1);
  progress.bar->set_message(before == 1
                                ? std::string("💤 Waiting for dependencies...")
                                : "⚙️  " + std::to_string(before - 1) + " tasks in flight...");
  progress.bar->advance();
}

}  // namespace vortan
