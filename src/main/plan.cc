/*
 * Answers each call with an error result and reads none of its arguments.
 */
#include "main/plan.h"

namespace vortan {

Result<std::vector<std::string>> build_plan(const Config&, const std::vector<std::string>&, const std::optional<std::string>&) { return make_error("build_plan: not implemented"); }

}  // namespace vortan
