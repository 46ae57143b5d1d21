#include "config/discover.h"

#include <optional>
#include <string>
#include <vector>

#include "config/toml_schema.h"
#include "platform/files.h"

namespace vortan {

namespace {

// Whether the pyproject.toml at `path` holds a [tool.vortan] table. One that
// cannot be read or parsed counts as doing so, so that its own error is what
// the user sees.
bool configures_vortan(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text.has_value()) {
    return true;
  }
  return pyproject_configures_vortan(*text).value_or(true);
}

}  // namespace

Result<ConfigLocation> find_config() {
  TRY_ASSIGN(std::filesystem::path directory, platform::working_directory());
  // A pyproject.toml that configures other tools only (a sub-package of a
  // larger repository) does not end the search; it is the answer only when
  // nothing above configures vortan, so that its missing section is what the
  // user is told about.
  std::optional<ConfigLocation> unconfigured;
  while (true) {
    auto pyproject = directory / "pyproject.toml";
    auto standalone = directory / "vortan.toml";
    bool has_pyproject = platform::path_exists(pyproject);
    if (has_pyproject && configures_vortan(pyproject)) {
      return ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Pyproject, pyproject}};
    }
    if (platform::path_exists(standalone)) {
      return ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Standalone, standalone}};
    }
    if (has_pyproject && !unconfigured) {
      unconfigured =
          ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Pyproject, pyproject}};
    }
    std::filesystem::path parent = directory.parent_path();
    if (parent == directory || parent.empty()) {
      break;
    }
    directory = std::move(parent);
  }
  if (unconfigured) {
    return *unconfigured;
  }
  return user_error(
      "No Vortan configuration found. \nPlease create a vortan.toml or add [tool.vortan] to "
      "your pyproject.toml.");
}

Status enter_directory(const std::filesystem::path& directory) {
  return platform::change_directory(directory);
}

}  // namespace vortan
