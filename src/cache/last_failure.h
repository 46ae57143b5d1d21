#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/task_result.h"

namespace vortan {

// How a task's last run ended, when it failed, kept beside its cache record
// (".vortan/cache/{stem}.failed") so that the next run can say why the task
// runs again: the record only ever describes the last success.

// The failure as kept: the exit code in decimal, or "timeout"; a line.
std::string format_failure(const TaskResult& result);

// The kept failure as a reason says it ("exit code 3", "timed out");
// nothing for text that is not one vortan wrote. Pure.
std::optional<std::string> parse_failure(std::string_view text);

// Keeps or forgets `result` for task `name` of the project at `root`: a
// failed run is kept, a success (run, restored or cached) forgets the last
// failure, a run stopped before its end (cancelled) leaves it as it was.
// Writing is best effort, like the rest of the cache. Any thread.
void remember_outcome(const std::filesystem::path& root, std::string_view name,
                      const TaskResult& result);

// `parse_failure` of what is kept for task `name`; nothing when its last
// run did not fail.
std::optional<std::string> last_failure(const std::filesystem::path& root, std::string_view name);

}  // namespace vortan
