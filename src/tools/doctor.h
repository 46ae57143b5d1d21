#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/env.h"

namespace vortan {

// Finds the project from the working directory, makes its root the working
// directory, prints the project's health report on `console` and returns the
// exit status: 1 when a check failed (no project, a load error, an unknown
// key, an invalid configuration, a missing program, input or directory that
// no upstream task could provide, an unwritable cache), else 0. Fails only
// when the project root cannot be entered.
Result<int> run_doctor(Console& console, const platform::Env& env);

// One task input that lies outside the project.
struct ExternalInput {
  std::string task;
  std::string input;
  bool operator==(const ExternalInput&) const = default;
};

// The absolute `inputs` entries of `config`'s tasks that are not `root` or
// below it, compared by whole path components, in task order and then list
// order. Relative entries are never external.
std::vector<ExternalInput> find_external_inputs(const Config& config,
                                                const std::filesystem::path& root);

}  // namespace vortan
