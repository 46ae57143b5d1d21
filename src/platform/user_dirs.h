#pragma once

#include <filesystem>
#include <optional>

#include "platform/env.h"

namespace vortan::platform {

// The user's home directory: `HOME` from `env` when set and not empty,
// otherwise the home recorded for the current user id in the user database
// when that lookup succeeds with a non-empty path; nullopt when neither gives
// one. Any thread.
std::optional<std::filesystem::path> home_directory(const Env& env);

// The per-user configuration file `vortan.toml`. On macOS it sits in
// `$HOME/Library/Application Support/com.vortan.vortan`; elsewhere in
// `$XDG_CONFIG_HOME/vortan` when `XDG_CONFIG_HOME` is set and absolute,
// else in `$HOME/.config/vortan`. nullopt when there is no home directory to
// fall back on. Whether the file exists is not checked.
std::optional<std::filesystem::path> user_config_file(const Env& env);

}  // namespace vortan::platform
