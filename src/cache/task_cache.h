#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "runner/run_command.h"

namespace vortan {

// Runs one task unless its input fingerprint equals the one stored after its
// last success (then a cached result). Stores the new fingerprint after a
// successful run. Any worker thread.
Result<TaskResult> execute_task(const std::string& name, const TaskConfig& task,
                                const std::vector<std::string>& extra_args,
                                const std::string& command_line, bool capture,
                                CommandRunner& runner);

}  // namespace vortan
