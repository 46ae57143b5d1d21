#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// The requested tasks, the tasks carrying `tag`, and everything they depend
// on, each after its dependencies. Errors: an unknown task, a cycle.
Result<std::vector<std::string>> build_plan(const Config& config,
                                            const std::vector<std::string>& requested,
                                            const std::optional<std::string>& tag);

}  // namespace vortan
