#include "runner/run_command.h"

namespace vortan {

Result<TaskResult> run_command(const std::string&, const std::vector<std::int32_t>&, bool) { return make_error("run_command: not implemented"); }

}  // namespace vortan
