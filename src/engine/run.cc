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
#include "engine/git_changes.h"
#include "engine/otlp_export.h"
#include "engine/output_mode.h"
#include "engine/plan.h"
#include "engine/preflight.h"
#include "engine/run_report.h"
#include "engine/scheduler.h"
#include "engine/task_report.h"
#include "engine/trace.h"
#include "engine/worker_count.h"
#include "interrupt/interrupt.h"
#include "interrupt/job_control.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/gitignore.h"
#include "platform/process.h"
#include "platform/process_console.h"
#include "platform/random.h"
#include "platform/tracer.h"
#include "platform/walk.h"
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

// Whether the last hex digit of `flags` is odd: the "sampled" flag.
bool hex_low_bit(std::string_view flags) {
  const char last = flags.back();
  const int value = last >= 'a' ? last - 'a' + 10 : last - '0';
  return (value & 1) != 0;
}

// What a run has to tell when it ends: the JSON report (--report FILE), on
// GitHub Actions the job's step summary, the trace (--trace FILE) and the
// spans sent to an OpenTelemetry collector. It keeps its own copy of each
// outcome, so that the interrupt thread can still write them all while the
// coordinator waits for commands that will never report back.
class RunRecords {
 public:
  struct Files {
    std::optional<std::string> report;
    std::optional<std::string> summary;
    std::optional<std::string> trace;
    std::optional<OtlpSettings> collector;
  };

  RunRecords(Files files, TraceContext context, std::string run_span_id,
             std::vector<std::string> plan, const std::map<std::string, TaskConfig>& tasks)
      : files_(std::move(files)),
        context_(std::move(context)),
        run_span_id_(std::move(run_span_id)),
        plan_(std::move(plan)),
        tasks_(tasks),
        start_(std::chrono::system_clock::now()),
        clock_(std::chrono::steady_clock::now()) {}

  bool wanted() const { return files_.report || files_.summary || traced(); }
  bool traced() const { return files_.trace || files_.collector; }

  void queued(const std::string& name) {
    std::lock_guard lock(mutex_);
    queued_.insert(name);
  }
  void started(const TaskStart& start) {
    std::lock_guard lock(mutex_);
    started_[start.name] = start;
  }
  void ended(const TaskOutcome& outcome) {
    std::lock_guard lock(mutex_);
    stats_.outcomes.push_back(outcome);
  }

  // Writes what is wanted, once: the report and the trace replaced
  // atomically, the summary appended, the spans posted. A failure to write
  // or to send is a warning; the run's status stands.
  void finish(Console& console, std::int32_t exit_status, bool interrupted) {
    std::lock_guard lock(mutex_);
    if (finished_) {
      return;
    }
    finished_ = true;
    RunReport report;
    report.start = start_;
    report.clock_start = clock_;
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
        if (auto found = started_.find(task.name); found != started_.end()) {
          task.started = found->second.started;
          task.worker = found->second.worker;
          task.span_id = found->second.span_id;
        }
      }
      if (task.duration && (task.status == TaskStatus::Ok || task.status == TaskStatus::Failed ||
                            task.status == TaskStatus::Warned)) {
        durations[task.name] = *task.duration;
      }
    }
    report.critical_path = critical_path(tasks_, plan_, durations);
    if (files_.report) {
      if (Status written = platform::replace_file(*files_.report, format_run_report(report));
          !written) {
        console.err("⚠ The run's report cannot be written: " + written.error().message + "\n");
      }
    }
    if (files_.summary) {
      if (Status written = add_to_summary(*files_.summary, format_step_summary(report)); !written) {
        console.err("⚠ The step summary cannot be written: " + written.error().message + "\n");
      }
    }
    if (!traced()) {
      return;
    }
    const RunTrace trace = build_run_trace(
        TraceFacts{.context = context_,
                   .run_span_id = run_span_id_,
                   .start = start_,
                   .clock_start = clock_,
                   .duration = report.duration,
                   .exit_status = exit_status,
                   .interrupted = interrupted,
                   .tasks = report.tasks,
                   .critical_path = report.critical_path,
                   .new_span_id = [] { return hex_id(platform::random_bytes(8)); }});
    if (files_.trace) {
      if (Status written = platform::replace_file(*files_.trace, format_chrome_trace(trace));
          !written) {
        console.err("⚠ The run's trace cannot be written: " + written.error().message + "\n");
      }
    }
    // A parent that did not sample its trace records none of it: the run's
    // spans would hang from a span nobody keeps.
    const bool sampled =
        context_.parent_id.empty() || (!context_.flags.empty() && hex_low_bit(context_.flags));
    if (files_.collector && sampled) {
      const OtlpSettings& collector = *files_.collector;
      if (Status sent = export_spans(collector, format_otlp_json(trace, collector.service_name));
          !sent) {
        console.err("⚠ The run's spans were not sent to the collector: " +
                    redact_secrets(sent.error().message, collector.secrets) + "\n");
      }
    }
  }

 private:
  std::mutex mutex_;
  Files files_;
  TraceContext context_;
  std::string run_span_id_;
  std::vector<std::string> plan_;
  // A copy: the interrupt thread may still write after the run returned.
  std::map<std::string, TaskConfig> tasks_;
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point clock_;
  RunStats stats_;
  std::set<std::string> queued_;
  std::map<std::string, TaskStart> started_;
  bool finished_ = false;
};

// The trace the run belongs to: the one `TRACEPARENT` names when vortan was
// started with a valid one (and its `TRACESTATE`), else a new one.
TraceContext run_trace_context(const platform::Env& env) {
  if (auto parent = env.find("TRACEPARENT"); parent != env.end()) {
    if (std::optional<TraceContext> context = parse_traceparent(parent->second)) {
      if (auto state = env.find("TRACESTATE"); state != env.end()) {
        context->state = state->second;
      }
      return *context;
    }
  }
  return TraceContext{
      .trace_id = hex_id(platform::random_bytes(16)), .parent_id = {}, .flags = "01", .state = {}};
}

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

// Which tasks of `plan` an `--affected` run over `requested` runs, from
// git's view of what changed since `ref`. Without a merge base every task
// runs, each said to be affected for that reason, after one warning.
Result<AffectedPlan> affected_plan(Console& console, const std::string& ref, const Project& project,
                                   const std::vector<std::string>& plan,
                                   const std::vector<std::string>& requested,
                                   const platform::Env& env) {
  TRY_ASSIGN(ChangesSince since, changes_since(ref, project.location.source, env));
  if (since.warning) {
    console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) + " " + *since.warning + "\n");
  }
  if (!since.changes) {
    AffectedPlan everything{.run = plan, .not_affected = {}, .affected_by = {}};
    for (const std::string& name : plan) {
      everything.affected_by[name] = "no merge base with " + ref;
    }
    return everything;
  }
  // A change the fingerprint's walk would not see (hidden, ignored) affects
  // no task that does not name it.
  const platform::IgnoreSettings ignore = platform::ignore_settings_from(env);
  auto left_out = [&ignore](std::string_view relative, const std::vector<std::string>& named) {
    platform::WalkOptions walk;
    walk.settings = ignore;
    walk.named = named;
    return platform::walk_excludes(".", relative, walk);
  };
  return plan_affected(project.config.tasks, plan, requested, *since.changes, left_out);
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
  std::optional<std::string> trace_file = request.trace;
  if (trace_file) {
    TRY_ASSIGN(std::filesystem::path absolute, platform::absolute_path(*trace_file));
    trace_file = absolute.string();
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
  // With --affected only the tasks the changes affect are checked and run.
  std::optional<AffectedPlan> affected;
  if (request.affected) {
    TRY_ASSIGN(affected, affected_plan(messages, *request.affected, project, plan, requested, env));
  }
  const std::vector<std::string>& run_plan = affected ? affected->run : plan;
  // Values the report and the JSON plan never show: what the tasks' cache
  // keys read from the environment, the remote cache's token and the
  // passwords of its URLs.
  std::vector<std::string> secrets = input_env_secrets(config.tasks, env);
  secrets.insert(secrets.end(), remote_choice.secrets.begin(), remote_choice.secrets.end());
  // The collector's settings come from the environment vortan started with;
  // its header values are secrets like the remote's token.
  Result<std::optional<OtlpSettings>> collector = otlp_settings(trace_environment());
  for (const char* variable : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
    if (auto found = env.find(variable); found != env.end() && !found->second.empty()) {
      secrets.push_back(found->second);
    }
  }
  if (collector && *collector) {
    const std::vector<std::string>& hidden = (*collector)->secrets;
    secrets.insert(secrets.end(), hidden.begin(), hidden.end());
  }
  ExtraArgs extra_args{request.args, {requested.begin(), requested.end()}};

  TRY_ASSIGN(OutputChoice output, choose_output(request.output, env));

  // The lookup searches the PATH the tasks' shell will get, so a tool that
  // lives only in the virtual environment passes.
  PreflightReport report =
      preflight_check(messages, run_plan, config.tasks, lookup_along(task_search_path()));
  if (!report.passed()) {
    return 1;
  }
  if (request.dry_run) {
    const DryRunSettings dry_run{.ignore = platform::ignore_settings_from(env),
                                 .env = env,
                                 .force = request.force,
                                 .secrets = secrets,
                                 .affected = affected ? &*affected : nullptr};
    if (request.json) {
      TRY_ASSIGN(std::string text,
                 dry_run_json(run_plan, config.tasks, extra_args, variables, dry_run));
      console.out(text);
      return 0;
    }
    TRY(print_dry_run(console, run_plan, config.tasks, extra_args, variables, dry_run));
    return 0;
  }
  if (affected) {
    for (const std::string& name : affected->not_affected) {
      report_not_affected(console, name);
    }
    if (run_plan.empty()) {
      print_info(console, "✨ Nothing is affected since " + *request.affected + ".");
      return 0;
    }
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
  // The report and the trace say why each task ran.
  settings.reasons = request.explain || report_file.has_value() || trace_file.has_value() ||
                     (collector && collector->has_value());
  settings.secrets = std::move(secrets);
  if (affected) {
    settings.affected_by = affected->affected_by;
  }
  // Once per process, as the remote's notice.
  static std::atomic<bool> collector_warned{false};
  if (!collector && !collector_warned.exchange(true)) {
    console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) +
                " The run's spans will not be sent: " +
                redact_secrets(collector.error().message, settings.secrets) + "\n");
  }
  const TraceContext trace = run_trace_context(trace_environment());
  const std::string run_span_id = hex_id(platform::random_bytes(8));
  settings.trace = TraceContext{.trace_id = trace.trace_id,
                                .parent_id = run_span_id,
                                .flags = trace.flags,
                                .state = trace.state};
  auto records = std::make_shared<RunRecords>(
      RunRecords::Files{.report = report_file,
                        .summary = step_summary_file(env),
                        .trace = trace_file,
                        .collector = collector ? std::move(*collector) : std::nullopt},
      trace, run_span_id, plan, config.tasks);
  InterruptHookScope clear_hook;
  // Only the report and the trace show a cached task's key.
  settings.hit_keys = records->wanted();
  if (records->wanted()) {
    settings.on_queued = [records](const std::string& name) { records->queued(name); };
    settings.on_outcome = [records](const TaskOutcome& outcome) { records->ended(outcome); };
    settings.on_started = [records](const TaskStart& start) { records->started(start); };
    set_interrupt_last_words(
        [records, &console](int status) { records->finish(console, status, true); });
  }
  std::shared_ptr<ProgressDisplay> display =
      make_progress_display(console, run_plan.size(), colour_wanted(true, env));
  // A Ctrl-Z erases the bar before the runner stops and draws it again on
  // resume.
  StopScreenScope stop_screen(
      [display](const std::function<void()>& stop) { display->suspend(stop); });
  Result<RunOutcome> outcome =
      execute_plan(config, run_plan, settings, shell_runner, console, display);
  if (!outcome) {
    records->finish(console, 1, false);
    return std::move(outcome).error();
  }
  records->finish(console, outcome->exit_code, false);
  return outcome->exit_code;
}

}  // namespace vortan
