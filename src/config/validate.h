#pragma once

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// Checks every task's dependencies exist and that no dependency cycle exists,
// that no output lies outside the project or inside ".vortan", and that every
// `input_env` entry is a variable name (letters, digits and "_", not starting
// with a digit), that every `env` name is one too, and that `cwd` is a
// relative path that does not leave the project.
// Returns the first fault as a user error.
Status validate_config(const Config& config);

}  // namespace vortan
