#include "tools/init.h"

namespace vortan {

Status init_project(const std::optional<std::string>&) { return make_error("init: not implemented"); }

}  // namespace vortan
