#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "config/project.h"

namespace vortan {

// Runs `tasks` of the opened `project` once (with the environment `env`) and re-runs the affected ones
// after each batch of file changes. Returns only when starting up fails.
Status watch_tasks(Project project, const std::vector<std::string>& tasks,
                   const platform::Env& env);

}  // namespace vortan
