#pragma once

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// Checks every task's dependencies exist and that no dependency cycle exists.
// Returns the first fault as a user error.
Status validate_config(const Config& config);

}  // namespace vortan
