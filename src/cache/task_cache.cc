#include "cache/task_cache.h"

namespace vortan {

Result<TaskResult> execute_task(const std::string& /*name*/, const TaskConfig& task,
                                const std::vector<std::string>& /*extra_args*/,
                                const std::string& command_line, bool capture,
                                CommandRunner& runner) {
  // Bypass path: the command always runs. The input fingerprint comparison
  // comes in front of this call.
  return runner.run(command_line, task.allow_exit_codes, capture);
}

}  // namespace vortan
