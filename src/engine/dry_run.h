#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "config/config.h"
#include "config/interpolate.h"

namespace vortan {

// Prints the plan with the command line each task would run.
void print_dry_run(Console& console, const std::vector<std::string>& plan,
                   const std::map<std::string, TaskConfig>& tasks,
                   const std::vector<std::string>& extra_args, const VariableMap& variables);

}  // namespace vortan
