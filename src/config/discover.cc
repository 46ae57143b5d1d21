#include "config/discover.h"

namespace vortan {

Result<ConfigLocation> find_config() { return make_error("find_config: not implemented"); }

Status enter_directory(const std::filesystem::path&) { return make_error("enter_directory: not implemented"); }

}  // namespace vortan
