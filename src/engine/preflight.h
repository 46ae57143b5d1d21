#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "config/config.h"

namespace vortan {

// Whether the program `name` can be found (a `name` holding "/" is checked
// as it is). The real lookup is `lookup_along`; tests inject their own.
using ProgramLookup = std::function<bool(const std::string& name)>;

// Looks programs up in-process along `search_path`, which should be the PATH
// the tasks' shell gets (`task_search_path`): an executable regular file, as
// `which` decides. Any thread.
ProgramLookup lookup_along(std::string search_path);

// What the pre-flight check found. The problems are the lines printed under
// the failure heading; `fatal_reason` is set when the run must end with
// status 1 (after a missing binary or input, or a pattern that does not
// compile).
struct PreflightReport {
  std::vector<std::string> problems;
  std::optional<std::string> fatal_reason;
  bool passed() const { return !fatal_reason.has_value(); }
};

// Checks that every planned task's program can be found through `lookup`
// (each distinct program asked once; a "./" or "../" path must exist; a
// command that starts with shell syntax or a builtin is not checked, see
// `command_program`) and that each of its inputs exists relative to the
// working directory (a pattern must match some entry of the tree). Prints
// the header, the problems and, when the check failed, "Validation failed:
// {reason}"; ending the process is left to the caller. Main thread only.
PreflightReport preflight_check(Console& console, const std::vector<std::string>& plan,
                                const std::map<std::string, TaskConfig>& tasks,
                                const ProgramLookup& lookup);

}  // namespace vortan
