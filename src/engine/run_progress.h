#pragma once

#include <string>

#include "progress/progress.h"

namespace vortan {

// Counts a task that a worker starts and shows "Running: {name} ({n} active)"
// and the expected time left.
// Any worker thread.
void show_task_started(RunProgress& progress, const std::string& name);

// Counts a task that a worker finished, shows how many are still in flight
// (or that the run waits for dependencies) and advances the bar. Any worker
// thread.
void show_task_finished(RunProgress& progress, const std::string& name);

}  // namespace vortan
