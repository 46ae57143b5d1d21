#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "config/project.h"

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

}  // namespace vortan
