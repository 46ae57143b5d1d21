/*
 * Compiling returns an error whatever the patterns, and matching answers false for every path.
 */
#include "platform/glob.h"

namespace vortan::platform {

struct GlobSet::Impl {};

Result<GlobSet> GlobSet::compile(const std::vector<std::string>&) {
  return make_error("glob: not implemented");
}

bool GlobSet::matches(std::string_view) const { return false; }

}  // namespace vortan::platform
