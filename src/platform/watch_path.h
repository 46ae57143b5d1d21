#pragma once

#include <filesystem>
#include <system_error>

namespace vortan::platform {

// A path as the watchers key it: absolute and lexically normal, without a
// trailing separator, so that the same directory written as "src", "./src"
// or "src/" is one watched path. Either watcher backend uses it.
inline std::filesystem::path clean_watch_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

}  // namespace vortan::platform
