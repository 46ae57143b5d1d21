#include "config/load.h"

#include <cerrno>
#include <set>
#include <string>

#include "base/console.h"
#include "config/parsed_config.h"
#include "config/toml_schema.h"
#include "config/vortan_paths.h"
#include "platform/dumpable.h"
#include "platform/files.h"
#include "util/display_text.h"
#include "util/url.h"

namespace vortan {

Config merge_configs(Config base, Config project) {
  for (auto& [name, value] : project.vars) {
    base.vars.insert_or_assign(name, std::move(value));
  }
  // Without a user file (the usual case) the project's tasks are taken whole.
  if (base.tasks.empty()) {
    base.tasks = std::move(project.tasks);
  } else {
    for (auto& [name, task] : project.tasks) {
      base.tasks.insert_or_assign(name, std::move(task));
    }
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
  base.warnings = std::move(project.warnings);
  return base;
}

namespace {

bool holds_secrets(const Config& config) {
  for (const auto& remote : {config.cache.remote, config.user_cache.remote}) {
    if (remote && !url_secrets(*remote).empty()) {
      return true;
    }
  }
  return false;
}

// The project file's configuration: a large file's from the entry the last
// parse of this very file left, else parsed (and the entry written when the
// project already has its state directory; a failure to write it costs only
// the next command a parse).
Result<Config> parse_project_text(const std::string& text, const ConfigSource& source) {
  const std::string label = source.path.string();
  if (text.size() < k_parsed_config_threshold) {
    return parse_config_text(text, source.kind, label);
  }
  const std::filesystem::path root = source.path.parent_path();
  const std::filesystem::path entry_file = root / k_parsed_config_file;
  std::optional<std::string> key;
  auto program = platform::running_program_stat();
  if (auto identity = platform::stat_path(source.path);
      identity && program && check_state_directories(root).has_value() &&
      platform::is_directory(root / k_state_directory)) {
    if (auto made = parsed_config_key(text, source.kind, label, *identity, *program)) {
      key = std::move(*made);
    }
  }
  if (key) {
    if (auto entry = platform::read_file(entry_file, 2 * platform::k_config_file_limit,
                                         platform::LastLink::Refuse)) {
      if (auto config = read_parsed_config(*entry, *key)) {
        return std::move(*config);
      }
    }
  }
  TRY_ASSIGN(Config config, parse_config_text(text, source.kind, label));
  // A password in a remote URL is never written anywhere else.
  if (key && !holds_secrets(config)) {
    (void)platform::replace_file(entry_file, format_parsed_config(*key, config));
  }
  return config;
}

}  // namespace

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
  TRY_ASSIGN(Config project, parse_project_text(text, source));
  Config merged = merge_configs(std::move(base), std::move(project));
  // A password in either file's remote URL is a secret the process now
  // holds, whichever command loaded it (a run, the doctor, a watch reload).
  if (holds_secrets(merged)) {
    platform::stop_dumps();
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
