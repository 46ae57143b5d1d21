#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "util/ignore_rules.h"

namespace vortan::platform {

// The rules of the ignore file at `path`; empty rules when it cannot be read.
IgnoreRules read_ignore_rules(const std::filesystem::path& path);

// Where the per-user git settings live. Taken from the environment by the
// caller so that the rules themselves never read it.
struct IgnoreSettings {
  std::optional<std::filesystem::path> home;             // HOME
  std::optional<std::filesystem::path> xdg_config_home;  // XDG_CONFIG_HOME
};

// The settings taken from `env` (HOME and XDG_CONFIG_HOME; empty values are
// treated as unset).
IgnoreSettings ignore_settings_from(const Env& env);

// The user's global git excludes file: `core.excludesFile` from
// "~/.gitconfig" (or the XDG git config), else "$XDG_CONFIG_HOME/git/ignore",
// else "~/.config/git/ignore". Nothing when no home is known.
std::optional<std::filesystem::path> global_excludes_path(const IgnoreSettings& settings);

}  // namespace vortan::platform
