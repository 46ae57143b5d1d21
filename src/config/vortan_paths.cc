/*
 * Checks the state directories in their listed order and stops at the first error; an empty root
 * leaves the paths relative.
 */
#include "config/vortan_paths.h"

#include "platform/files.h"

namespace vortan {

Status check_state_directories(const std::filesystem::path& root) {
  for (std::string_view directory : k_state_directories) {
    TRY(platform::check_real_directory(root.empty() ? std::filesystem::path(directory)
                                                    : root / directory));
  }
  return ok();
}

}  // namespace vortan
