#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace vortan::platform {

// The whole content of the file at `path`, or the OS error. A directory fails
// with the OS's own words (EISDIR). The file is opened without blocking, so a
// named pipe in a file's place cannot stall the program.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace vortan::platform
