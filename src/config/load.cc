#include "config/load.h"

#include <cerrno>
#include <set>
#include <string>

#include "base/console.h"
#include "config/toml_schema.h"
#include "platform/files.h"
#include "util/display_text.h"

namespace vortan {

Config merge_configs(Config base, const Config& project) {
  for (const auto& [name, value] : project.vars) {
    base.vars.insert_or_assign(name, value);
  }
  for (const auto& [name, task] : project.tasks) {
    base.tasks.insert_or_assign(name, task);
  }
  // Key by key: a team's project file may name the server while each
  // developer's own file says how to use it, or the other way round.
  if (project.cache.remote) {
    base.cache.remote = project.cache.remote;
  }
  if (project.cache.mode) {
    base.cache.mode = project.cache.mode;
  }
  if (project.cache.python_env) {
    base.cache.python_env = project.cache.python_env;
  }
  // A task that does not say follows the [cache] table.
  if (base.cache.python_env) {
    for (auto& [name, task] : base.tasks) {
      if (!task.python_env) {
        task.python_env = base.cache.python_env;
      }
    }
  }
  // Only the project file's own slips are shown; the user file is taken
  // silently, as its failures are.
  base.warnings = project.warnings;
  return base;
}

Result<Config> load_config_with_user_file(const ConfigSource& source,
                                          const std::optional<std::filesystem::path>& user_file) {
  Config base;
  if (user_file && platform::path_exists(*user_file)) {
    if (auto text = platform::read_file(*user_file)) {
      if (auto user =
              parse_config_text(*text, ConfigSource::Kind::Standalone, user_file->string())) {
        base = std::move(user).value();
      } else if (auto cache = parse_cache_section(*text)) {
        // A per-user file may hold only the cache settings; they count even
        // though such a file contributes no tasks or variables.
        base.cache = *cache;
      }
    }
  }
  TRY_ASSIGN(std::string text, platform::read_file(source.path));
  TRY_ASSIGN(Config project, parse_config_text(text, source.kind, source.path.string()));
  return merge_configs(std::move(base), project);
}

void show_config_warnings(Console& console, const Config& config) {
  static std::set<std::string> shown;
  std::string text;
  for (const std::string& warning : config.warnings) {
    if (shown.insert(warning).second) {
      text += console.paint("⚠", Style{.colour = Colour::Yellow}) + " " + display(warning) + "\n";
    }
  }
  if (!text.empty()) {
    console.err(text);
  }
}

}  // namespace vortan
