#include "engine/scheduler.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "cache/remote_session.h"
#include "cache/task_cache.h"
#include "cache/task_history.h"
#include "config/vortan_paths.h"
#include "engine/completion_report.h"
#include "engine/ended_tasks.h"
#include "engine/priority.h"
#include "engine/run_estimate.h"
#include "engine/schedule_state.h"
#include "engine/task_end.h"
#include "platform/files.h"
#include "platform/new_file.h"
#include "platform/processors.h"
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
  context->hit_keys = settings.hit_keys;
  context->keep_going = settings.keep_going;
  context->trace = settings.trace;
  context->on_started = settings.on_started;
  return context;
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

// Keeps `outcome` in `stats` once whoever watches the run was told of it.
void keep_outcome(TaskOutcome outcome, const ExecutionSettings& settings, RunStats& stats) {
  if (settings.on_outcome) {
    settings.on_outcome(outcome);
  }
  stats.outcomes.push_back(std::move(outcome));
}

}  // namespace

Result<RunOutcome> execute_plan(const Config& config, const std::vector<std::string>& plan,
                                const ExecutionSettings& settings,
                                std::shared_ptr<CommandRunner> runner, Console& console,
                                std::shared_ptr<ProgressDisplay> display) {
  RunOutcome outcome;
  RunStats& stats = outcome.stats;
  stats.start = std::chrono::steady_clock::now();

  ScheduleState schedule(plan, config.tasks, settings.extra_args.tasks,
                         ScheduleState::Options{
                             .parallel = plan.size() > 1 && settings.workers > 1,
                             .lone_task_streams = settings.output.mode == OutputMode::Failures,
                             .keep_going = settings.keep_going,
                         });
  const Dependents& dependents = schedule.dependents();

  // Each task's last durations: on several workers the ready task with the
  // longest chain of expected durations ahead of it starts first, and the
  // bar estimates the time left.
  const std::filesystem::path history_file(k_history_file);
  TaskHistory history = TaskHistory::load(history_file);
  const Estimates known = estimates_from(history, plan);
  // More workers than tasks could never all be busy; the surplus would only
  // cost threads.
  const std::uint64_t workers = std::min<std::uint64_t>(settings.workers, plan.size());
  std::shared_ptr<WorkerContext> context =
      make_worker_context(config, plan, settings, dependents, known, workers, std::move(runner),
                          console, std::move(display));
  StopWorkers stop_on_return(context);
  context->queue.set_processors(platform::usable_processors());
  TRY(start_workers(context, workers, settings.spawn));

  CompletionReports reports(console, settings, *context, stats, outcome.exit_code);
  EndedTasks ended;
  bool history_changed = false;
  std::optional<Error> failure_to_execute;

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
  while (true) {
    launch(schedule.take_held());
    if (schedule.pending() == 0) {
      break;
    }
    // The coordinator always looks before it sleeps: with every processor
    // busy, being woken for each completion (a system call for the sender,
    // a switch away from a worker) costs more than the looking.
    Completion completion = context->completions.receive();
    const std::string& name = completion.name;
    reports.cache_warnings(completion);
    TaskEnd end = TaskEnd::Halted;
    if (!completion.result.has_value()) {
      if (!failure_to_execute) {
        failure_to_execute = std::move(completion.result).error();
      }
    } else {
      const TaskResult& result = *completion.result;
      const TaskConfig& task = config.tasks.at(name);
      end = end_of(result, task);
      if (result.cancelled) {
        keep_outcome(outcome_of(completion, task, settings.secrets), settings, stats);
        reports.cancelled(name);
      } else {
        history_changed = note_duration(name, result, history, stats) || history_changed;
        reports.task_ended(name, result, task, completion.audit);
        keep_outcome(outcome_of(completion, task, settings.secrets), settings, stats);
        if (!result.left_running.empty()) {
          stats.left_running.emplace_back(name, result.left_running);
        }
      }
    }
    ScheduleState::Released released = schedule.finished(name, end);
    if (released.stop) {
      // Nothing more starts: the tasks still queued are dropped and the
      // running commands are stopped; their completions are still awaited.
      schedule.dropped(context->queue.clear());
      context->runner->cancel_running();
    }
    if (released.counted) {
      ended.record(name, *completion.result, config.tasks.at(name));
    }
    // Each learns what its dependencies left before a worker can take it.
    for (const std::string& ready : released.ready) {
      context->dependencies.set(ready, ended.states_for(config.tasks.at(ready)));
    }
    launch(released.start);
  }
  // Entries refused for want of a trusted signature are said once, counted.
  reports.untrusted_entries();
  // Every command of this run has ended: the next run may start its own.
  context->runner->resume();
  // Outputs that a later task of the run changed (a seed writing the
  // database its migrate produced) are what the next run finds: the records
  // take them as they are.
  settle_outputs(".", context->fingerprints->options(),
                 ended.to_settle(plan, dependents, config.tasks));
  // What this run learnt of the files and the tasks' durations is kept for
  // the next, whatever its outcome; a failure to save only costs a re-read.
  (void)context->fingerprints->save_index();
  if (history_changed) {
    (void)history.save(history_file);
  }
  if (failure_to_execute) {
    return std::move(*failure_to_execute);
  }
  reports.report_failures_last(config.tasks);
  for (const std::string& name : plan) {
    if (schedule.blocked(name)) {
      reports.not_run(name);
    }
  }
  stop_on_return.finish_progress();
  print_summary(console, stats, config.tasks, plan, std::chrono::steady_clock::now());
  return outcome;
}

}  // namespace vortan
