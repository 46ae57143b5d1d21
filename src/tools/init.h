#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vortan {

// Writes a first configuration from a template into the working directory.
Status init_project(const std::optional<std::string>& template_name);

}  // namespace vortan
