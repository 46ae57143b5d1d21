#pragma once

#include <filesystem>
#include <optional>

#include "base/console.h"
#include "base/error.h"
#include "config/config.h"

namespace vortan {

// Prints each of `config.warnings` not shown before in this process as "⚠"
// (yellow), a space and the text, on standard error: watch mode and the runs
// it starts load the same file again and again, and a warning is worth
// reading once. Main thread only.
void show_config_warnings(Console& console, const Config& config);

// Reads the project file named by `source`, lays it over the per-user
// configuration file `user_file` (nullopt: none) and returns the merge. Any
// failure with the user file is ignored; a user file without `tasks`
// contributes only its `[cache]` table. Keys the project file holds that
// vortan does not know are collected in the result's `warnings`; the load
// goes on. When either file's remote URL holds a password the process is
// marked not dumpable (`platform::stop_dumps`). Errors: OS/decoder errors
// reading the file, TOML syntax errors,
// schema errors with their position, and the missing [tool.vortan] user
// error.
Result<Config> load_config_with_user_file(const ConfigSource& source,
                                          const std::optional<std::filesystem::path>& user_file);

// Lays `project` over `base`: project variables replace base variables of the
// same name, project tasks replace base tasks of the same name whole; the
// base's `[cache]` table becomes the result's `user_cache` and the project's
// its `cache`.
Config merge_configs(Config base, Config project);

}  // namespace vortan
