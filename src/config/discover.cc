#include "config/discover.h"

#include "platform/files.h"

#include <string>
#include <vector>

namespace vortan {

Result<ConfigLocation> find_config() {
  TRY_ASSIGN(std::filesystem::path directory, platform::working_directory());
  while (true) {
    if (auto file = directory / "pyproject.toml"; platform::path_exists(file)) {
      return ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Pyproject, file}};
    }
    if (auto file = directory / "vortan.toml"; platform::path_exists(file)) {
      return ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Standalone, file}};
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
