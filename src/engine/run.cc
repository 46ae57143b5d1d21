#include "engine/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "base/colour.h"
#include "cache/remote_settings.h"
#include "config/interpolate.h"
#include "config/project.h"
#include "config/vortan_paths.h"
#include "engine/dry_run.h"
#include "engine/extra_args.h"
#include "engine/output_mode.h"
#include "engine/plan.h"
#include "engine/preflight.h"
#include "engine/run_report.h"
#include "engine/scheduler.h"
#include "engine/worker_count.h"
#include "interrupt/interrupt.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/gitignore.h"
#include "platform/process.h"
#include "platform/process_console.h"
#include "platform/tracer.h"
#include "runner/run_command.h"

namespace vortan {

namespace {

// Appends `text` to the step summary at `path`, creating the file when it
// does not exist yet: GitHub makes it before a step runs, but a runner or a
// local try-out that names a new file still gets its summary.
Status add_to_summary(const std::string& path, std::string_view text) {
  if (platform::path_exists(path)) {
    return platform::append_to_file(path, text);
  }
  Status created = platform::create_file(path, text);
  // Another writer may have created it in the meantime: it is added to.
  if (!created && platform::path_exists(path)) {
    return platform::append_to_file(path, text);
  }
  return created;
}

// What a run has to tell when it ends: the JSON report (--report FILE) and,
// on GitHub Actions, the job's step summary. It keeps its own copy of each
// outcome, so that the interrupt thread can still write both while the
// coordinator waits for commands that will never report back.
class RunRecords {
 public:
  RunRecords(std::optional<std::string> report_file, std::optional<std::string> summary_file,
             std::vector<std::string> plan, const std::map<std::string, TaskConfig>& tasks)
      : report_file_(std::move(report_file)),
        summary_file_(std::move(summary_file)),
        plan_(std::move(plan)),
        tasks_(tasks),
        start_(std::chrono::system_clock::now()),
        clock_(std::chrono::steady_clock::now()) {}

  bool wanted() const { return report_file_ || summary_file_; }

  void queued(const std::string& name) {
    std::lock_guard lock(mutex_);
    queued_.insert(name);
  }
  void ended(const TaskOutcome& outcome) {
    std::lock_guard lock(mutex_);
    stats_.outcomes.push_back(outcome);
  }

  // Writes what is wanted, once: the report replaced atomically, the summary
  // appended. A failure to write is a warning; the run's status stands.
  void finish(Console& console, std::int32_t exit_status, bool interrupted) {
    std::lock_guard lock(mutex_);
    if (finished_) {
      return;
    }
    finished_ = true;
    RunReport report;
    report.start = start_;
    report.duration = std::chrono::steady_clock::now() - clock_;
    report.exit_status = exit_status;
    report.interrupted = interrupted;
    report.tasks = task_outcomes(stats_, plan_);
    Durations durations;
    for (TaskOutcome& task : report.tasks) {
      // Queued but never ended: it was running, or about to, when the run
      // was cut off.
      if (task.status == TaskStatus::NotRun && interrupted && queued_.contains(task.name)) {
        task.status = TaskStatus::Cancelled;
      }
      if (task.duration && (task.status == TaskStatus::Ok || task.status == TaskStatus::Failed ||
                            task.status == TaskStatus::Warned)) {
        durations[task.name] = *task.duration;
      }
    }
    report.critical_path = critical_path(tasks_, plan_, durations);
    if (report_file_) {
      if (Status written = platform::replace_file(*report_file_, format_run_report(report));
          !written) {
        console.err("⚠ The run's report cannot be written: " + written.error().message + "\n");
      }
    }
    if (summary_file_) {
      if (Status written = add_to_summary(*summary_file_, format_step_summary(report)); !written) {
        console.err("⚠ The step summary cannot be written: " + written.error().message + "\n");
      }
    }
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> report_file_;
  std::optional<std::string> summary_file_;
  std::vector<std::string> plan_;
  // A copy: the interrupt thread may still write after the run returned.
  std::map<std::string, TaskConfig> tasks_;
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point clock_;
  RunStats stats_;
  std::set<std::string> queued_;
  bool finished_ = false;
};

// GitHub Actions names the file the job's summary page is read from.
std::optional<std::string> step_summary_file(const platform::Env& env) {
  auto actions = env.find("GITHUB_ACTIONS");
  auto file = env.find("GITHUB_STEP_SUMMARY");
  if (actions == env.end() || actions->second != "true" || file == env.end() ||
      file->second.empty()) {
    return std::nullopt;
  }
  return file->second;
}

// Clears the interrupt hook however the run is left.
struct InterruptHookScope {
  InterruptHookScope() = default;
  InterruptHookScope(const InterruptHookScope&) = delete;
  InterruptHookScope& operator=(const InterruptHookScope&) = delete;
  ~InterruptHookScope() { set_interrupt_last_words({}); }
};

}  // namespace

Status run_tasks(Console& console, const RunRequest& request, const platform::Env& env) {
  TRY_ASSIGN(int status, run_tasks_for_status(console, request, env));
  if (status != 0) {
    exit_now(status);
  }
  return ok();
}

Result<int> run_tasks_for_status(Console& console, const RunRequest& request,
                                 const platform::Env& env) {
  // The report's path is the user's, from where vortan started, not from
  // the project root it enters.
  std::optional<std::string> report_file = request.report;
  if (report_file) {
    TRY_ASSIGN(std::filesystem::path absolute, platform::absolute_path(*report_file));
    report_file = absolute.string();
  }
  // With --json, standard output carries the document alone: every other
  // line goes to standard error.
  OnStandardError beside_json(console);
  Console& messages = request.json ? beside_json : console;
  TRY_ASSIGN(Project project, open_project(messages, env, Validate::Yes, "Not a project root."));
  const Config& config = project.config;
  // vortan's state is reached only in real directories of the project.
  TRY(check_state_directories(""));
  TRY_ASSIGN(RemoteChoice remote_choice, remote_cache_settings(config, remote_environment()));
  std::optional<RemoteCacheSettings> remote = std::move(remote_choice.settings);
  // Once per process: watch mode starts many runs with the same settings.
  static std::atomic<bool> notice_shown{false};
  if (remote_choice.notice && !notice_shown.exchange(true)) {
    console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) + " " + *remote_choice.notice +
                "\n");
  }
  VariableMap variables = build_variable_map(config, env, request.variables);
  TRY_ASSIGN(std::vector<std::string> plan, build_plan(config, request.tasks, request.tag));
  TRY_ASSIGN(std::vector<std::string> requested,
             requested_tasks(config, request.tasks, request.tag));
  if (request.json && !request.dry_run) {
    return user_error("--json goes with --dry-run");
  }
  // Values the report and the JSON plan never show: what the tasks' cache
  // keys read from the environment, the remote cache's token and the
  // passwords of its URLs.
  std::vector<std::string> secrets = input_env_secrets(config.tasks, env);
  secrets.insert(secrets.end(), remote_choice.secrets.begin(), remote_choice.secrets.end());
  ExtraArgs extra_args{request.args, {requested.begin(), requested.end()}};

  TRY_ASSIGN(OutputChoice output, choose_output(request.output, env));

  // The lookup searches the PATH the tasks' shell will get, so a tool that
  // lives only in the virtual environment passes.
  PreflightReport report =
      preflight_check(messages, plan, config.tasks, lookup_along(task_search_path()));
  if (!report.passed()) {
    return 1;
  }
  if (request.dry_run) {
    const DryRunSettings dry_run{.ignore = platform::ignore_settings_from(env),
                                 .env = env,
                                 .force = request.force,
                                 .secrets = secrets};
    if (request.json) {
      TRY_ASSIGN(std::string text,
                 dry_run_json(plan, config.tasks, extra_args, variables, dry_run));
      console.out(text);
      return 0;
    }
    TRY(print_dry_run(console, plan, config.tasks, extra_args, variables, dry_run));
    return 0;
  }

  TRY_ASSIGN(std::uint64_t workers,
             parse_worker_count(request.workers, platform::configured_processors()));
  if (workers == 0) {
    return user_error("--workers must be at least 1");
  }
  // Streaming is one task at a time on the terminal.
  if (output.mode == OutputMode::Stream) {
    workers = 1;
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
  settings.output = output;
  settings.lock_directory = std::string(k_lock_directory);
  settings.force = request.force;
  settings.explain = request.explain;
  TRY_ASSIGN(settings.audit, choose_audit(request.audit, env));
  const bool auto_inputs = std::any_of(plan.begin(), plan.end(), [&](const std::string& name) {
    return config.tasks.at(name).auto_inputs;
  });
  if (settings.audit != AuditMode::Off || auto_inputs) {
    // Without it, an `auto` task is never cached (the cache says so).
    auto tracer = platform::install_tracer(env);
    if (tracer) {
      settings.tracer = tracer.value();
    } else if (settings.audit != AuditMode::Off) {
      console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) +
                  " --audit cannot trace commands here (" + tracer.error().message +
                  "): the tasks run untraced\n");
      settings.audit = AuditMode::Off;
    }
  }
  settings.reasons = request.explain || report_file.has_value();
  settings.secrets = std::move(secrets);
  auto records =
      std::make_shared<RunRecords>(report_file, step_summary_file(env), plan, config.tasks);
  InterruptHookScope clear_hook;
  if (records->wanted()) {
    settings.on_queued = [records](const std::string& name) { records->queued(name); };
    settings.on_outcome = [records](const TaskOutcome& outcome) { records->ended(outcome); };
    set_interrupt_last_words(
        [records, &console](int status) { records->finish(console, status, true); });
  }
  Result<RunOutcome> outcome =
      execute_plan(config, plan, settings, shell_runner, console,
                   make_progress_display(console, plan.size(), colour_wanted(true, env)));
  if (!outcome) {
    records->finish(console, 1, false);
    return std::move(outcome).error();
  }
  records->finish(console, outcome->exit_code, false);
  return outcome->exit_code;
}

}  // namespace vortan
