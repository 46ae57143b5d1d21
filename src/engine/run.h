#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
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
  bool keep_going = false;                       // run every task that does not depend on a failure
  bool force = false;                            // run every task whatever its cache says
  bool explain = false;                          // say under each task why it ran
  std::optional<std::string> report;             // where the run's JSON report goes
  std::optional<std::string> trace;              // where the run's trace-event JSON goes
  bool json = false;                             // the dry run's plan as JSON
  std::optional<std::string> output;             // the output mode asked for (`--output`)
  // Run only the tasks that the changes since this git ref affect.
  std::optional<std::string> affected;
  std::optional<std::string> audit;  // `--audit`'s mode ("warn", "strict")
};

// Finds, enters and loads the project (variables and ignore settings from
// `env`, the environment the entry read once), plans and checks the request,
// then runs it on worker threads and prints the reports and the summary on
// `console`. Ends the
// process itself after a failed pre-flight (status 1) or a failed task (its
// exit code). Main thread only.
Status run_tasks(Console& console, const RunRequest& request, const platform::Env& env);

// `run_tasks` without ending the process: the status it would end with after
// a failed pre-flight (1) or a failed task (its exit code), else 0. The
// reports and the summary are printed all the same. Watch mode goes on after
// a failure through this. One call at a time: the main thread, or watch
// mode's run thread.
Result<int> run_tasks_for_status(Console& console, const RunRequest& request,
                                 const platform::Env& env);

}  // namespace vortan
