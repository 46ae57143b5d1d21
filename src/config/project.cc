#include "config/project.h"

#include <string>
#include <utility>

#include "config/discover.h"
#include "config/load.h"
#include "config/validate.h"

namespace vortan {

Result<Project> load_project(ConfigLocation location, Validate validate) {
  TRY(enter_directory(location.root));
  TRY_ASSIGN(Config config, load_config(location.source));
  if (validate == Validate::Yes) {
    TRY(validate_config(config));
  }
  return Project{std::move(location), std::move(config)};
}

Result<Project> open_project(Validate validate, std::string_view not_found) {
  auto location = find_config();
  if (!location.has_value()) {
    if (!not_found.empty()) {
      return user_error(not_found);
    }
    return std::move(location).error();
  }
  return load_project(std::move(location).value(), validate);
}

}  // namespace vortan
