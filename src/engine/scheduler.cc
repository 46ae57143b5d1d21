#include "engine/scheduler.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "cache/remote_session.h"
#include "cache/task_cache.h"
#include "cache/task_history.h"
#include "config/vortan_paths.h"
#include "engine/priority.h"
#include "engine/run_estimate.h"
#include "engine/run_report.h"
#include "engine/schedule_state.h"
#include "engine/task_output.h"
#include "engine/task_report.h"
#include "platform/files.h"
#include "platform/new_file.h"
#include "platform/trace_report.h"
#include "util/display_text.h"

namespace vortan {

namespace {

// Stops the run's workers however `execute_plan` is left: idle ones end at
// once, busy ones after their current command. A parallel run's progress bar
// is finished too, so that a worker still busy after an early return (an
// execution error, a refused thread) cannot draw it again below whatever the
// program prints next, as the next run's output in watch mode.
class StopWorkers {
 public:
  explicit StopWorkers(std::shared_ptr<WorkerContext> context) : context_(std::move(context)) {}
  ~StopWorkers() {
    context_->queue.stop();
    finish_progress();
  }
  StopWorkers(const StopWorkers&) = delete;
  StopWorkers& operator=(const StopWorkers&) = delete;

  // Clears a parallel run's bar, once.
  void finish_progress() {
    if (context_->parallel && !finished_) {
      finished_ = true;
      context_->progress.bar->finish_and_clear();
    }
  }

 private:
  std::shared_ptr<WorkerContext> context_;
  bool finished_ = false;
};

// The tasks that left outputs behind and after which a task of the run that
// depends on them, directly or not, ran its command: that command may have
// changed them. Each with its direct dependents that ended successfully.
std::vector<OutputsToSettle> outputs_to_settle(
    const std::vector<std::string>& plan,
    const std::unordered_map<std::string, std::vector<std::string>>& dependents,
    const std::map<std::string, TaskConfig>& tasks,
    const std::unordered_map<std::string, DependencyState>& ended,
    const std::unordered_set<std::string>& ran_commands) {
  std::vector<OutputsToSettle> settle;
  for (const std::string& name : plan) {
    auto found = ended.find(name);
    auto below = dependents.find(name);
    if (found == ended.end() || found->second.failed || found->second.outputs == nullptr ||
        below == dependents.end()) {
      continue;
    }
    bool later_ran = false;
    std::unordered_set<std::string> seen;
    std::vector<std::string> stack = below->second;
    while (!stack.empty() && !later_ran) {
      std::string next = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(next).second) {
        continue;
      }
      later_ran = ran_commands.contains(next);
      if (auto further = dependents.find(next); further != dependents.end()) {
        stack.insert(stack.end(), further->second.begin(), further->second.end());
      }
    }
    if (!later_ran) {
      continue;
    }
    OutputsToSettle task{.task = name,
                         .inputs = tasks.at(name).inputs,
                         .left = found->second.outputs,
                         .dependents = {}};
    for (const std::string& dependent : below->second) {
      auto state = ended.find(dependent);
      if (state != ended.end() && !state->second.failed &&
          std::find(task.dependents.begin(), task.dependents.end(), dependent) ==
              task.dependents.end()) {
        task.dependents.push_back(dependent);
      }
    }
    settle.push_back(std::move(task));
  }
  return settle;
}

// What the workers of a run share: the tasks, the queue in start order (on
// several workers), the bar and its clock, the run's fingerprints and
// remote session, and how output is captured.
// How wide task name `name` is on the terminal. A name of printable ASCII
// (almost every one) is shown as it is, one column a byte.
std::size_t shown_width(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    return name.size();
  }
  return display_width(vortan::display(name));
}

std::shared_ptr<WorkerContext> make_worker_context(
    const Config& config, const std::vector<std::string>& plan, const ExecutionSettings& settings,
    const Dependents& dependents, const Estimates& known, std::uint64_t workers,
    std::shared_ptr<CommandRunner> runner, Console& console,
    std::shared_ptr<ProgressDisplay> display) {
  const bool parallel = plan.size() > 1 && settings.workers > 1;
  const OutputChoice& output = settings.output;
  auto context = std::make_shared<WorkerContext>();
  context->progress.bar = std::move(display);
  if (workers > 1) {
    auto ranks = start_ranks(plan, dependents, fill_estimates(plan, known));
    context->queue.set_ranks(ranks);
    if (context->progress.bar->shows_time_left()) {
      context->progress.clock =
          std::make_shared<RunEstimate>(plan, dependents, std::move(ranks), known, workers);
    }
  }
  context->tasks = config.tasks;
  context->variables = settings.variables;
  std::vector<std::string> all_inputs;
  for (const std::string& name : plan) {
    const auto& inputs = config.tasks.at(name).inputs;
    all_inputs.insert(all_inputs.end(), inputs.begin(), inputs.end());
  }
  context->fingerprints = std::make_unique<RunFingerprints>(
      ".", FingerprintOptions{.settings = settings.ignore, .prune = true, .now = std::nullopt},
      all_inputs, std::filesystem::path(k_digest_index_file),
      std::filesystem::path(k_python_digest_index_file));
  context->extra_args = settings.extra_args;
  context->env = settings.env;
  // Downloads that a killed run left half done are removed first.
  platform::remove_abandoned_staging(".", k_staging_directory);
  if (settings.remote) {
    context->remote = std::make_shared<RemoteCacheSession>(*settings.remote, settings.open_remote);
  }
  context->parallel = parallel;
  context->output = output;
  // One worker writes straight to the terminal unless every task's output
  // is to be shown in its own way.
  context->capture =
      output.mode != OutputMode::Stream &&
      (parallel || output.mode == OutputMode::Grouped || output.mode == OutputMode::Prefixed);
  context->console = &console;
  for (const std::string& name : plan) {
    context->prefix_width = std::max(context->prefix_width, shown_width(name));
  }
  context->lock_directory = settings.lock_directory;
  context->runner = std::move(runner);
  context->before_start = settings.before_start;
  context->force = settings.force;
  context->audit = settings.audit;
  context->tracer = settings.tracer;
  if (settings.tracer) {
    auto root = platform::working_directory();
    context->root = root ? platform::lexically_normal(root->string()) : std::string("/");
  }
  context->reasons = settings.reasons;
  context->keep_going = settings.keep_going;
  context->trace = settings.trace;
  context->on_started = settings.on_started;
  return context;
}

// The status a task's result gives it in the report and the summary.
TaskStatus status_of(const TaskResult& result, const TaskConfig& task) {
  if (result.cached) {
    return result.from_remote ? TaskStatus::Restored : TaskStatus::Cached;
  }
  return result.success       ? TaskStatus::Ok
         : task.ignore_errors ? TaskStatus::Warned
                              : TaskStatus::Failed;
}

// Keeps what `result` says of the task's duration: the time a cached one
// saved (a restored one as its entry says, which also becomes this
// project's estimate for it) and a run's own duration. True when `history`
// changed.
bool note_duration(const std::string& name, const TaskResult& result, TaskHistory& history,
                   RunStats& stats) {
  stats.durations[name] = result.duration;
  if (result.cached) {
    if (result.produced_in) {
      stats.cache_saved[name] = *result.produced_in;
      history.record(name, *result.produced_in);
      return true;
    }
    if (auto produced = history.last(name)) {
      stats.cache_saved[name] = *produced;
    }
    return false;
  }
  if (result.success) {
    history.record(name, result.duration);
    return true;
  }
  return false;
}

// What each dependency of `task` that ended left, once each.
std::vector<DependencyState> dependency_states(
    const TaskConfig& task, const std::unordered_map<std::string, DependencyState>& ended) {
  std::vector<DependencyState> states;
  for (const std::string& dependency : task.depends_on) {
    auto found = ended.find(dependency);
    const bool listed =
        std::any_of(states.begin(), states.end(),
                    [&](const DependencyState& state) { return state.task == dependency; });
    if (found != ended.end() && !listed) {
      states.push_back(found->second);
    }
  }
  return states;
}

// The line under a task's report: with --affected why it is affected, first;
// with --explain why it ran (or was restored) instead of hitting its cache.
std::optional<std::string> explanation(const ExecutionSettings& settings, const std::string& name,
                                       const TaskResult& result) {
  std::optional<std::string> why;
  if (settings.explain && result.reason && (!result.cached || result.from_remote)) {
    why = result.reason;
  }
  if (auto found = settings.affected_by.find(name); found != settings.affected_by.end()) {
    return "affected: " + found->second + (why ? "; " + *why : "");
  }
  return why;
}

// The expected duration of each task of `plan` that has run before.
Estimates estimates_from(const TaskHistory& history, const std::vector<std::string>& plan) {
  Estimates known;
  for (const std::string& name : plan) {
    if (auto estimate = history.estimate(name)) {
      known[name] = *estimate;
    }
  }
  return known;
}

// What a task that ended well left for its dependents to compare with what
// they saw last. One without inputs, or a daemon, always runs and counts as
// nothing new.
DependencyState left_for_dependents(const std::string& name, const TaskResult& result,
                                    const TaskConfig& task) {
  return DependencyState{
      .task = name,
      .ran = !result.cached && !task.inputs.empty() && !task.daemon && result.success,
      .failed = !result.success,
      .outputs = result.outputs_left};
}

}  // namespace

Result<RunOutcome> execute_plan(const Config& config, const std::vector<std::string>& plan,
                                const ExecutionSettings& settings,
                                std::shared_ptr<CommandRunner> runner, Console& console,
                                std::shared_ptr<ProgressDisplay> display) {
  const bool parallel = plan.size() > 1 && settings.workers > 1;
  RunOutcome outcome;
  RunStats& stats = outcome.stats;
  stats.start = std::chrono::steady_clock::now();

  const OutputChoice output = settings.output;
  ScheduleState schedule(plan, config.tasks, settings.extra_args.tasks,
                         ScheduleState::Options{
                             .parallel = parallel,
                             .lone_task_streams = output.mode == OutputMode::Failures,
                         });
  const Dependents& dependents = schedule.dependents();

  // Each task's last durations: on several workers the ready task with the
  // longest chain of expected durations ahead of it starts first, and the
  // bar estimates the time left.
  const std::filesystem::path history_file(k_history_file);
  TaskHistory history = TaskHistory::load(history_file);
  const Estimates known = estimates_from(history, plan);
  const std::uint64_t workers = std::min<std::uint64_t>(settings.workers, plan.size());
  std::shared_ptr<WorkerContext> context =
      make_worker_context(config, plan, settings, dependents, known, workers, std::move(runner),
                          console, std::move(display));
  StopWorkers stop_on_return(context);

  // More workers than tasks could never all be busy; the surplus would only
  // cost threads.
  TRY(start_workers(context, workers, settings.spawn));

  bool history_changed = false;
  // Hands out what the schedule says may start now.
  auto launch = [&](const std::vector<StartOrder>& orders) {
    for (const StartOrder& order : orders) {
      if (settings.on_queued) {
        settings.on_queued(order.name);
      }
      if (order.streams) {
        // The terminal is the task's: the bar goes for good.
        context->streamed.add(order.name);
        stop_on_return.finish_progress();
      }
      context->fingerprints->task_ready(order.name);
      context->queue.push(order.name);
    }
  };
  launch(schedule.start());
  // The completion being handled: its worker's timings go with its outcome.
  Completion* handling = nullptr;
  auto record_outcome = [&](TaskOutcome outcome) {
    if (handling != nullptr) {
      outcome.started = handling->started;
      outcome.ended = handling->ended;
      outcome.worker = handling->worker;
      outcome.span_id = handling->span_id;
      outcome.phases = std::move(handling->phases);
    }
    if (outcome.command) {
      outcome.command = redact_secrets(std::move(*outcome.command), settings.secrets);
    }
    if (settings.on_outcome) {
      settings.on_outcome(outcome);
    }
    stats.outcomes.push_back(std::move(outcome));
  };

  auto in_display = [&](const std::function<void()>& print) {
    if (parallel) {
      context->progress.bar->suspend(print);
    } else {
      print();
    }
  };
  // Once stopping, nothing more starts: the tasks still queued are dropped
  // and the running commands are stopped; their completions are still
  // awaited.
  auto stop = [&] {
    if (!schedule.stopping()) {
      schedule.stop(context->queue.clear());
      context->runner->cancel_running();
    }
  };
  std::optional<Error> failure_to_execute;

  // The tasks that ended with a result their dependents may use (succeeded,
  // or failed and tolerated), and those whose command ran and succeeded.
  std::unordered_map<std::string, DependencyState> ended;
  std::unordered_set<std::string> ran_commands;

  // On GitHub Actions a failure's report waits until the others are
  // printed, so that the open group at the end is the one people see.
  std::vector<std::pair<std::string, TaskResult>> failures_last;
  auto report = [&](const std::string& name, const TaskResult& result, const TaskConfig& task) {
    const bool captured = context->capture && !context->streamed.contains(name);
    if (output.mode == OutputMode::Grouped && output.ci_markers && !result.success &&
        !task.ignore_errors) {
      failures_last.emplace_back(name, result);
      return;
    }
    in_display([&] {
      report_with_output(console, name, result, task, stats, outcome.exit_code, output, captured,
                         line_prefix(console, name, context->prefix_width),
                         explanation(settings, name, result));
    });
  };

  while (true) {
    launch(schedule.take_held());
    if (schedule.pending() == 0) {
      break;
    }
    Completion completion = context->completions.receive();
    handling = &completion;
    schedule.completed(completion.name);
    if (completion.remote_warning) {
      in_display([&] { report_remote_cache_failure(console, *completion.remote_warning); });
    }
    for (const std::string& text : completion.cache_notices) {
      in_display([&] { report_cache_warning(console, text); });
    }
    if (!completion.result.has_value()) {
      if (!failure_to_execute) {
        failure_to_execute = std::move(completion.result).error();
      }
      stop();
      continue;
    }
    const std::string& name = completion.name;
    const TaskResult& result = *completion.result;
    const TaskConfig& task = config.tasks.at(name);
    if (result.cancelled) {
      record_outcome(TaskOutcome{.name = name,
                                 .status = TaskStatus::Cancelled,
                                 .exit_code = std::nullopt,
                                 .duration = result.duration,
                                 .reason = result.reason,
                                 .command = completion.command,
                                 .cache_key = result.cache_key});
      ++stats.cancelled;
      in_display([&] { report_cancelled(console, name); });
      // Stopped from outside the run (a watch restart): start nothing more.
      stop();
      continue;
    }
    history_changed = note_duration(name, result, history, stats) || history_changed;
    report(name, result, task);
    if (completion.audit) {
      in_display([&] {
        report_audit(console, name, *completion.audit, settings.audit == AuditMode::Strict);
      });
    }
    record_outcome(TaskOutcome{
        .name = name,
        .status = status_of(result, task),
        .exit_code = result.cached ? std::nullopt : std::optional<std::int32_t>(result.exit_code),
        .duration = result.duration,
        .reason = result.cached && !result.from_remote ? std::nullopt : result.reason,
        .command = completion.command,
        .cache_key = result.cache_key,
        .timed_out = result.timed_out,
        .audit = completion.audit});
    if (!result.left_running.empty()) {
      stats.left_running.emplace_back(name, result.left_running);
    }
    if (schedule.stopping()) {
      continue;
    }
    if (!result.success && !task.ignore_errors) {
      if (settings.keep_going) {
        schedule.failed(name);
        continue;
      }
      stop();
      continue;
    }
    ended[name] = left_for_dependents(name, result, task);
    if (result.success && !result.cached) {
      ran_commands.insert(name);
    }
    ScheduleState::Released released = schedule.finished(name);
    // Each learns what its dependencies left before a worker can take it.
    for (const std::string& ready : released.ready) {
      context->dependencies.set(ready, dependency_states(config.tasks.at(ready), ended));
    }
    launch(released.start);
  }
  // Entries refused for want of a trusted signature are said once, counted.
  if (context->remote != nullptr && context->remote->untrusted_entries() > 0) {
    in_display([&] {
      report_cache_warning(console,
                           untrusted_entries_warning(context->remote->untrusted_entries()));
    });
  }
  // Every command of this run has ended: the next run may start its own.
  context->runner->resume();
  // Outputs that a later task of the run changed (a seed writing the
  // database its migrate produced) are what the next run finds: the records
  // take them as they are.
  settle_outputs(".", context->fingerprints->options(),
                 outputs_to_settle(plan, dependents, config.tasks, ended, ran_commands));
  // What this run learnt of the files and the tasks' durations is kept for
  // the next, whatever its outcome; a failure to save only costs a re-read.
  (void)context->fingerprints->save_index();
  if (history_changed) {
    (void)history.save(history_file);
  }
  if (failure_to_execute) {
    return std::move(*failure_to_execute);
  }

  for (const auto& failed : failures_last) {
    const std::string& name = failed.first;
    in_display([&] {
      report_with_output(console, name, failed.second, config.tasks.at(name), stats,
                         outcome.exit_code, output,
                         context->capture && !context->streamed.contains(name),
                         line_prefix(console, name, context->prefix_width),
                         explanation(settings, name, failed.second));
    });
  }
  for (const std::string& name : plan) {
    if (schedule.blocked(name)) {
      ++stats.not_run;
      in_display([&] { report_not_run(console, name); });
    }
  }
  stop_on_return.finish_progress();
  print_summary(console, stats, config.tasks, plan, std::chrono::steady_clock::now());
  return outcome;
}

}  // namespace vortan
