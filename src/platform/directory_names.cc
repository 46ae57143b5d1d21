/*
 * Lists the names in a directory, without the dot entries, in whatever order the system returns
 * them. One function reports a failed open as an error; the other returns an empty list instead
 * and keeps only entries known not to be symbolic links.
 */
#include "platform/directory_names.h"

#include <dirent.h>
#include <unistd.h>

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

std::vector<std::string> plain_entry_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  // Listing needs read permission, a stat through the directory search
  // permission.
  if (::access(path.c_str(), X_OK) != 0) {
    return names;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // An entry of unknown type may be a link, so it is left out too.
    if (name != "." && name != ".." && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

}  // namespace vortan::platform
