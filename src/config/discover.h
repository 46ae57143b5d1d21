#pragma once

#include <filesystem>

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// The nearest directory, from the working directory upward, holding a
// `pyproject.toml` with a [tool.vortan] table (preferred) or `vortan.toml`.
// A `pyproject.toml` without that table is passed over; the nearest one is
// returned only when nothing above configures vortan (loading it then
// reports the missing section). Reads the file system only.
// Errors: the OS error when the working directory is unknown, or the
// "No Vortan configuration found" user error.
Result<ConfigLocation> find_config();

// Makes `directory` the process's working directory; the OS error on failure.
Status enter_directory(const std::filesystem::path& directory);

}  // namespace vortan
