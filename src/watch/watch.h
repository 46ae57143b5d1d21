#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/project.h"

namespace vortan {

// Runs `tasks` of the opened `project` once and re-runs the affected ones
// after each batch of file changes. Returns only when starting up fails.
Status watch_tasks(Project project, const std::vector<std::string>& tasks);

}  // namespace vortan
