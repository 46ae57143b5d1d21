/*
 * Takes a command from its working directory to a loaded project. `open_project` finds the
 * configuration and hands its location to `load_project`, which enters the root, loads, warns and
 * optionally validates. Each failing step returns at once, so later ones can rely on it.
 */
#include "config/project.h"

#include <string>
#include <utility>

#include "config/discover.h"
#include "config/interpolate.h"
#include "config/load.h"
#include "config/validate.h"
#include "platform/user_dirs.h"

namespace vortan {

Result<Project> load_project(Console& console, ConfigLocation location, const platform::Env& env,
                             Validate validate) {
  TRY(enter_directory(location.root));
  TRY_ASSIGN(Config config,
             load_config_with_user_file(location.source, platform::user_config_file(env)));
  // Every command that works on a project comes through here.
  show_config_warnings(console, config);
  // Comes after the warnings, so a misspelt key is still reported when validation then fails.
  if (validate == Validate::Yes) {
    TRY(validate_config(config));
    TRY(refuse_remote_references(config));
  }
  // `location` is moved only here, because its root and source are read above.
  return Project{std::move(location), std::move(config)};
}

Result<Project> open_project(Console& console, const platform::Env& env, Validate validate,
                             std::string_view not_found) {
  auto location = find_config();
  if (!location.has_value()) {
    if (!not_found.empty()) {
      return user_error(not_found);
    }
    return std::move(location).error();
  }
  return load_project(console, std::move(location).value(), env, validate);
}

}  // namespace vortan
