/*
 * Turns environment variables into per-user git directories, derives the global excludes path from
 * them, and loads ignore files into rules. The path lookup works only from the settings it is
 * given. An unreadable file is no error: it yields empty rules or is skipped.
 */
#include "platform/gitignore.h"

#include "platform/files.h"

namespace vortan::platform {

IgnoreRules read_ignore_rules(const std::filesystem::path& path) {
  auto text = read_file(path, k_ignore_file_limit);
  return text.has_value() ? IgnoreRules::parse(*text) : IgnoreRules();
}

IgnoreSettings ignore_settings_from(const Env& env) {
  IgnoreSettings settings;
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
    settings.home = it->second;
  }
  if (auto it = env.find("XDG_CONFIG_HOME"); it != env.end() && !it->second.empty()) {
    settings.xdg_config_home = it->second;
  }
  return settings;
}

std::optional<std::filesystem::path> global_excludes_path(const IgnoreSettings& settings) {
  std::optional<std::string> configured;
  std::vector<std::filesystem::path> configs;
  if (settings.xdg_config_home) {
    configs.push_back(*settings.xdg_config_home / "git" / "config");
  } else if (settings.home) {
    configs.push_back(*settings.home / ".config" / "git" / "config");
  }
  if (settings.home) {
    configs.push_back(*settings.home / ".gitconfig");
  }
  // Read in git's order, so "~/.gitconfig" overrides the XDG file.
  for (const auto& config : configs) {
    if (auto text = read_file(config, k_ignore_file_limit)) {
      if (auto value = excludes_file_setting(*text)) {
        configured = value;
      }
    }
  }
  // An empty value from the last file that sets one falls through to the defaults below.
  if (configured && !configured->empty()) {
    if (configured->starts_with("~/")) {
      // Without a home the XDG default is not tried instead.
      if (!settings.home) {
        return std::nullopt;
      }
      // "~/x" with home "/home/u" gives "/home/u/x"; the slash is dropped too, because appending
      // an absolute path would discard home.
      return *settings.home / configured->substr(2);
    }
    return std::filesystem::path(*configured);
  }
  if (settings.xdg_config_home) {
    return *settings.xdg_config_home / "git" / "ignore";
  }
  if (settings.home) {
    return *settings.home / ".config" / "git" / "ignore";
  }
  return std::nullopt;
}

}  // namespace vortan::platform
