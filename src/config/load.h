#pragma once

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// Reads the project file named by `source`, lays it over the per-user
// configuration file (when one exists and loads) and returns the merge.
// Errors: OS/decoder errors reading the file, TOML syntax errors, schema
// errors with their position, and the missing [tool.vortan] user error.
Result<Config> load_config(const ConfigSource& source);

}  // namespace vortan
