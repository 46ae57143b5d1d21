#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace vortan::platform {

// The names of the entries of the directory at `path` ("." and ".." left
// out), in the file system's order. The OS error when it cannot be opened.
// Any thread.
Result<std::vector<std::string>> directory_names(const std::filesystem::path& path);

// The names of the entries of the directory at `path` that a `stat` through
// it finds as they are: not symbolic links, of a type the directory itself
// tells. Empty when the directory cannot be read or searched. Any thread.
std::vector<std::string> plain_entry_names(const std::filesystem::path& path);

}  // namespace vortan::platform
