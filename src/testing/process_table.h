#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace vortan::testing {

// Live processes whose working directory is `dir` or below it: everything a
// run started there (task commands run in the project root), read from
// /proc.
std::vector<pid_t> processes_in(const std::filesystem::path& dir);

}  // namespace vortan::testing
