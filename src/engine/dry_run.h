#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "config/config.h"
#include "config/interpolate.h"
#include "engine/extra_args.h"

namespace vortan {

// Prints the plan with the command line each task would run, the extra
// arguments appended only to the tasks they are for, and "(in {cwd}) " before
// the command of a task that runs in a directory of its own.
void print_dry_run(Console& console, const std::vector<std::string>& plan,
                   const std::map<std::string, TaskConfig>& tasks, const ExtraArgs& extra_args,
                   const VariableMap& variables);

}  // namespace vortan
