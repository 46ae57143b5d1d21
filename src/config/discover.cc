#include "config/discover.h"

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
  while (true) {
    auto pyproject = directory / "pyproject.toml";
    auto standalone = directory / "vortan.toml";
    bool has_pyproject = platform::path_exists(pyproject);
    bool has_standalone = platform::path_exists(standalone);
    // A pyproject.toml that only configures other tools must not hide the
    // vortan.toml beside it. Only read when both are there.
    if (has_pyproject && !(has_standalone && !configures_vortan(pyproject))) {
      return ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Pyproject, pyproject}};
    }
    if (has_standalone) {
      return ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Standalone, standalone}};
    }
    std::filesystem::path parent = directory.parent_path();
    if (parent == directory || parent.empty()) {
      break;
    }
    directory = std::move(parent);
  }
  return user_error(
      "No Vortan configuration found. \nPlease create a vortan.toml or add [tool.vortan] to "
      "your pyproject.toml.");
}

Status enter_directory(const std::filesystem::path& directory) {
  return platform::change_directory(directory);
}

}  // namespace vortan
