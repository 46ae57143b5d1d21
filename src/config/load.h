#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// Reads the project file named by `source`, lays it over the per-user
// configuration file (when one exists and loads) and returns the merge.
// Errors: OS/decoder errors reading the file, TOML syntax errors, schema
// errors with their position, and the missing [tool.vortan] user error.
Result<Config> load_config(const ConfigSource& source);

// `load_config` with the per-user file given as `user_file` (nullopt: none)
// instead of located from the environment. Any failure with the user file is
// ignored; a user file without `tasks` contributes nothing.
Result<Config> load_config_with_user_file(const ConfigSource& source,
                                          const std::optional<std::filesystem::path>& user_file);

// Lays `project` over `base`: project variables replace base variables of the
// same name, and project tasks replace base tasks of the same name whole.
Config merge_configs(Config base, const Config& project);

}  // namespace vortan
