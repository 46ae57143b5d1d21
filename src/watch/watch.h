#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// Runs `tasks` once and re-runs the affected ones after each batch of file
// changes. Returns only when starting up fails.
Status watch_tasks(Config config, const std::vector<std::string>& tasks);

}  // namespace vortan
