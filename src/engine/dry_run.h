#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "config/config.h"
#include "config/interpolate.h"
#include "engine/changed_tasks.h"
#include "engine/extra_args.h"
#include "platform/env.h"
#include "platform/gitignore.h"

namespace vortan {

// What the dry run needs beyond the plan.
struct DryRunSettings {
  platform::IgnoreSettings ignore = {};  // for fingerprints
  platform::Env env = {};                // the environment the run sees, for `input_env`
  bool force = false;
  std::vector<std::string> secrets = {};  // replaced by "***" in the commands shown
  // With --affected: what the run leaves out and why each task is affected.
  const AffectedPlan* affected = nullptr;
};

// Prints the plan with the command line each task would run, the extra
// arguments appended only to the tasks they are for, and "(in {cwd}) " before
// the command of a task that runs in a directory of its own; under each
// task, dimmed, "    ↳ cached" when its local cache would serve it, else
// "    ↳ {reason}" saying why it would run (as `dry_run_json` decides).
// With `settings.affected`: first "⊘ {name} (not affected)" for each task
// left out, and "    ↳ affected: {why}" above an affected task's verdict.
// Reads the project's cache and writes nothing. Errors: as `dry_run_json`.
Status print_dry_run(Console& console, const std::vector<std::string>& plan,
                     const std::map<std::string, TaskConfig>& tasks, const ExtraArgs& extra_args,
                     const VariableMap& variables, const DryRunSettings& settings = {});

// The plan as a JSON document: for each task in plan order its name,
// command, directory, dependencies, whether its local cache would serve it
// ("cached") and, if not, why ("reason"), and its cache key. A task whose
// dependency with inputs would run is said to run too, as in a real run.
// With `settings.affected`, each task's "affected_by" (null for one that
// runs only for the outputs a dependent needs) and, at the top level,
// "not_affected": the tasks left out.
// Reads the project's cache below the working directory (the root) and
// writes nothing. Errors: a malformed pattern, a walk or read failure.
Result<std::string> dry_run_json(const std::vector<std::string>& plan,
                                 const std::map<std::string, TaskConfig>& tasks,
                                 const ExtraArgs& extra_args, const VariableMap& variables,
                                 const DryRunSettings& settings);

}  // namespace vortan
