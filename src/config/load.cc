#include "config/load.h"

#include <cerrno>
#include <set>
#include <string>

#include "base/console.h"
#include "config/toml_schema.h"
#include "platform/dumpable.h"
#include "platform/files.h"
#include "util/display_text.h"
#include "util/url.h"

namespace vortan {

Config merge_configs(Config base, const Config& project) {
  for (const auto& [name, value] : project.vars) {
    base.vars.insert_or_assign(name, value);
  }
  for (const auto& [name, task] : project.tasks) {
    base.tasks.insert_or_assign(name, task);
  }
  // The two `[cache]` tables stay apart: which one decides, and whether the
  // user's credentials go along, depends on who named the server.
  base.user_cache = base.cache;
  base.cache = project.cache;
  // Whether tasks key on the Python environment is no secret: the project's
  // word wins, else the user's.
  if (!base.cache.python_env) {
    base.cache.python_env = base.user_cache.python_env;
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
  Config merged = merge_configs(std::move(base), project);
  // A password in either file's remote URL is a secret the process now
  // holds, whichever command loaded it (a run, the doctor, a watch reload).
  for (const auto& remote : {merged.cache.remote, merged.user_cache.remote}) {
    if (remote && !url_secrets(*remote).empty()) {
      platform::stop_dumps();
    }
  }
  return merged;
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
