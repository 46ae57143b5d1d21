#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace vortan {

// One request to run tasks, as the command line, the picker or watch mode
// make it.
struct RunRequest {
  std::vector<std::string> tasks;
  std::string workers = "auto";
  bool dry_run = false;
  std::vector<std::string> args;
  std::optional<std::string> tag;
  std::map<std::string, std::string> variables;  // the -k pairs, later ones applied
};

// Finds, enters and loads the project (variables and ignore settings from
// `env`, the environment the entry read once), plans and checks the request, then runs
// it on worker threads and prints the reports and the summary. Ends the
// process itself after a failed pre-flight (status 1) or a failed task (its
// exit code). Main thread only.
Status run_tasks(const RunRequest& request, const platform::Env& env);

}  // namespace vortan
