#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "config/project.h"
#include "platform/env.h"
#include "watch/affected.h"
#include "watch/change_source.h"

namespace vortan {

// Shows an error the way the entry does.
using ErrorReporter = std::function<void(const Error&)>;

// Runs `tasks` of the opened `project` once (with the environment `env`) and
// re-runs the affected ones after each batch of file changes. A failed task
// or pre-flight ends its run, not watching; a configuration that no longer
// loads is shown through `report_error` and the previous one stays in force.
// Returns only when starting up fails; Ctrl-C ends the process.
Status watch_tasks(Project project, const std::vector<std::string>& tasks, const platform::Env& env,
                   const ErrorReporter& report_error);

// Runs the given tasks once, as `vortan run` would with default settings; the
// status it would end with (0, a task's exit code) or its error, which watch
// mode never shows.
using BatchRunner = std::function<Result<int>(const std::vector<std::string>& tasks)>;

// What the watch loop works with besides the project: where changes come
// from, how a run is made, where messages go and what time it is.
struct WatchSeams {
  ChangeSource& source;
  BatchRunner run;
  Console& console;
  ErrorReporter report_error;
  std::function<Debouncer::Clock::time_point()> now = [] { return Debouncer::Clock::now(); };
  Debouncer::Clock::duration quiet = k_quiet_period;
};

// `watch_tasks` on the given seams: adds the watches, announces, runs `tasks`
// once and then each batch's affected tasks, until `seams.source` closes.
// The working directory must be the project root. Errors: a watch that
// cannot be added at start-up. Main thread only.
Status watch_project(Project project, const std::vector<std::string>& tasks,
                     const platform::Env& env, WatchSeams& seams);

}  // namespace vortan
