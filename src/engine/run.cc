#include "engine/run.h"

#include <memory>

#include "base/colour.h"
#include "cache/remote_settings.h"
#include "config/interpolate.h"
#include "config/project.h"
#include "engine/dry_run.h"
#include "engine/extra_args.h"
#include "engine/plan.h"
#include "engine/preflight.h"
#include "engine/scheduler.h"
#include "engine/worker_count.h"
#include "platform/env.h"
#include "platform/gitignore.h"
#include "platform/process.h"
#include "platform/process_console.h"
#include "runner/run_command.h"

namespace vortan {

Status run_tasks(Console& console, const RunRequest& request, const platform::Env& env) {
  TRY_ASSIGN(int status, run_tasks_for_status(console, request, env));
  if (status != 0) {
    exit_now(status);
  }
  return ok();
}

Result<int> run_tasks_for_status(Console& console, const RunRequest& request,
                                 const platform::Env& env) {
  TRY_ASSIGN(Project project, open_project(console, env, Validate::Yes, "Not a project root."));
  const Config& config = project.config;
  TRY_ASSIGN(std::optional<RemoteCacheSettings> remote, remote_cache_settings(config.cache, env));
  VariableMap variables = build_variable_map(config, env, request.variables);
  TRY_ASSIGN(std::vector<std::string> plan, build_plan(config, request.tasks, request.tag));
  TRY_ASSIGN(std::vector<std::string> requested,
             requested_tasks(config, request.tasks, request.tag));
  ExtraArgs extra_args{request.args, {requested.begin(), requested.end()}};

  // The lookup searches the PATH the tasks' shell will get, so a tool that
  // lives only in the virtual environment passes.
  PreflightReport report =
      preflight_check(console, plan, config.tasks, lookup_along(task_search_path()));
  if (!report.passed()) {
    return 1;
  }
  if (request.dry_run) {
    print_dry_run(console, plan, config.tasks, extra_args, variables);
    return 0;
  }

  TRY_ASSIGN(std::uint64_t workers,
             parse_worker_count(request.workers, platform::configured_processors()));
  if (workers == 0) {
    return user_error("--workers must be at least 1");
  }
  // The shell runner holds no state; one instance serves every run, including
  // workers that outlive the run that started them.
  static const auto shell_runner = std::make_shared<ShellRunner>();
  ExecutionSettings settings;
  settings.workers = workers_within_descriptors(workers, platform::descriptor_limit());
  settings.extra_args = std::move(extra_args);
  settings.variables = std::move(variables);
  settings.ignore = platform::ignore_settings_from(env);
  settings.env = env;
  settings.remote = std::move(remote);
  if (!report.deferred.empty()) {
    // What an upstream task may provide is looked for again when the task
    // is about to start, along the PATH its shell would get by then.
    settings.before_start = start_check(console, std::move(report.deferred), config.tasks,
                                        [] { return lookup_along(task_search_path()); });
  }
  settings.keep_going = request.keep_going;
  settings.lock_directory = std::string(k_lock_directory);
  TRY_ASSIGN(RunOutcome outcome,
             execute_plan(config, plan, settings, shell_runner, console,
                          make_progress_display(console, plan.size(), colour_wanted(true, env))));
  return outcome.exit_code;
}

}  // namespace vortan
