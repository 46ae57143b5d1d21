#include "platform/directory_names.h"

#include <dirent.h>

#include <cerrno>

namespace vortan::platform {

Result<std::vector<std::string>> directory_names(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return os_error(errno);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

}  // namespace vortan::platform
