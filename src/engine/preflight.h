#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "config/config.h"
#include "config/interpolate.h"

namespace vortan {

// Whether a program named `binary` can be found. The real lookup is
// `which_finds`; tests inject their own.
using BinaryLookup = std::function<bool(const std::string& binary)>;

// Runs `which binary` with the runner's own environment and PATH, its output
// and errors discarded: true when it started and exited with status 0.
bool which_finds(const std::string& binary);

// The program a command starts: its first word, words being separated by runs
// of Unicode white space. Empty when `cmd` has no word.
std::string first_word(std::string_view cmd);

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
// (each distinct program asked once) and that each of its inputs exists
// relative to the working directory (a pattern holding "*" or "?" must match
// some entry of the tree). Prints the header, the problems and, when the
// check failed, "Validation failed: {reason}"; ending the process is left to
// the caller. Main thread only: it runs child processes.
PreflightReport preflight_check(Console& console, const std::vector<std::string>& plan,
                                const std::map<std::string, TaskConfig>& tasks,
                                const BinaryLookup& lookup);

}  // namespace vortan
