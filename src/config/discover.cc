#include "config/discover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vortan {

namespace {

// Exists when its metadata can be read, following links; directories count.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::filesystem::path> working_directory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return os_error(errno);
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer.data());
}

}  // namespace

Result<ConfigLocation> find_config() {
  TRY_ASSIGN(std::filesystem::path directory, working_directory());
  while (true) {
    if (auto file = directory / "pyproject.toml"; metadata_readable(file)) {
      return ConfigLocation{directory, ConfigSource{ConfigSource::Kind::Pyproject, file}};
    }
    if (auto file = directory / "vortan.toml"; metadata_readable(file)) {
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
  if (::chdir(directory.c_str()) != 0) {
    return os_error(errno);
  }
  return ok();
}

}  // namespace vortan
