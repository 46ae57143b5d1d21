#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "config/project.h"
#include "engine/run.h"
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
// `request` carries the run options every run of the session uses (workers,
// variables, keep-going, extra arguments) and the watched tasks (names, or a
// tag read again after each reload).
Status watch_tasks(Console& console, Project project, const RunRequest& request,
                   const platform::Env& env, const ErrorReporter& report_error);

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
  // With these two, runs go on a thread of their own while changes are
  // still read, and a batch that affects a requested task while a run is in
  // progress stops that run (`cancel`, which returns at once; the run then
  // returns after its commands are gone) and starts it again with the
  // affected tasks added; `resume` is called before the next run. Without
  // them, runs block the loop.
  std::function<void()> cancel = {};
  std::function<void()> resume = {};
  std::function<Debouncer::Clock::time_point()> now = [] { return Debouncer::Clock::now(); };
  Debouncer::Clock::duration quiet = k_quiet_period;
};

// `watch_tasks` on the given seams: adds the watches, announces, runs `tasks`
// once and then each batch's affected tasks, until `seams.source` closes
// (and the last run has returned). After an overflow of the change queue
// every requested task counts as affected.
// The working directory must be the project root. Errors: a watch that
// cannot be added at start-up. Main thread only.
Status watch_project(Project project, const RunRequest& request, const platform::Env& env,
                     WatchSeams& seams);

}  // namespace vortan
