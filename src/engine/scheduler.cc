#include "engine/scheduler.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "cache/task_cache.h"
#include "cache/task_history.h"
#include "config/vortan_paths.h"
#include "engine/priority.h"
#include "engine/run_estimate.h"
#include "engine/run_report.h"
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

}  // namespace

Result<RunOutcome> execute_plan(const Config& config, const std::vector<std::string>& plan,
                                const ExecutionSettings& settings,
                                std::shared_ptr<CommandRunner> runner, Console& console,
                                std::shared_ptr<ProgressDisplay> display) {
  const bool parallel = plan.size() > 1 && settings.workers > 1;
  RunOutcome outcome;
  RunStats& stats = outcome.stats;
  stats.start = std::chrono::steady_clock::now();

  // A name listed twice in `depends_on` counts twice and is released twice.
  std::unordered_map<std::string, std::uint64_t> waiting_on;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  waiting_on.reserve(plan.size());
  for (const std::string& name : plan) {
    waiting_on[name] = 0;
  }
  for (const std::string& name : plan) {
    for (const std::string& dependency : config.tasks.at(name).depends_on) {
      if (waiting_on.contains(dependency)) {
        ++waiting_on[name];
        dependents[dependency].push_back(name);
      }
    }
  }

  // Each task's last durations: on several workers the ready task with the
  // longest chain of expected durations ahead of it starts first, and the
  // bar estimates the time left.
  const std::filesystem::path history_file(k_history_file);
  TaskHistory history = TaskHistory::load(history_file);
  Estimates known;
  for (const std::string& name : plan) {
    if (auto estimate = history.estimate(name)) {
      known[name] = *estimate;
    }
  }
  const std::uint64_t workers = std::min<std::uint64_t>(settings.workers, plan.size());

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
  const OutputChoice output = settings.output;
  context->output = output;
  // One worker writes straight to the terminal unless every task's output
  // is to be shown in its own way.
  context->capture =
      output.mode != OutputMode::Stream &&
      (parallel || output.mode == OutputMode::Grouped || output.mode == OutputMode::Prefixed);
  context->console = &console;
  for (const std::string& name : plan) {
    context->prefix_width = std::max(context->prefix_width, display_width(vortan::display(name)));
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
  StopWorkers stop_on_return(context);

  // More workers than tasks could never all be busy; the surplus would only
  // cost threads.
  TRY(start_workers(context, workers, settings.spawn));

  bool history_changed = false;
  std::int64_t pending = 0;
  // Tasks handed to the workers so far.
  std::size_t started = 0;
  // Ready tasks waiting for the terminal: an interactive task until nothing
  // else runs, and every other until the task holding it has ended.
  std::vector<std::string> held;
  std::optional<std::string> holding_terminal;
  // Once set, nothing more starts: the tasks still queued are dropped and
  // the running commands are stopped; their completions are still awaited.
  bool stopping = false;
  // With keep-going: the tasks left out because something they depend on
  // failed.
  std::unordered_set<std::string> blocked;

  auto start_task = [&](const std::string& name, bool streams) {
    if (settings.on_queued) {
      settings.on_queued(name);
    }
    if (streams) {
      // The terminal is the task's: the bar goes for good.
      context->streamed.add(name);
      holding_terminal = name;
      stop_on_return.finish_progress();
    }
    context->fingerprints->task_ready(name);
    context->queue.push(name);
    ++pending;
    ++started;
  };
  auto make_ready = [&](const std::string& name) {
    if (holding_terminal || config.tasks.at(name).interactive) {
      held.push_back(name);
      return;
    }
    // A task asked for by name that nothing else runs beside, and after
    // which nothing is left to start, writes straight to the terminal, as
    // a single task does.
    const bool alone = pending == 0 && plan.size() - started - blocked.size() - held.size() == 1;
    const bool streams = alone && parallel && output.mode == OutputMode::Failures &&
                         settings.extra_args.tasks.contains(name);
    start_task(name, streams);
  };
  // Starts what waited for the terminal once it is free: the ordinary tasks
  // at once, an interactive one when nothing else runs.
  auto release_held = [&] {
    if (stopping || holding_terminal || held.empty()) {
      return;
    }
    std::vector<std::string> waiting = std::exchange(held, {});
    for (const std::string& name : waiting) {
      if (config.tasks.at(name).interactive) {
        held.push_back(name);
      } else {
        start_task(name, false);
      }
    }
    if (pending == 0 && !held.empty()) {
      std::string name = held.front();
      held.erase(held.begin());
      start_task(name, true);
    }
  };
  for (const std::string& name : plan) {
    if (waiting_on[name] == 0) {
      make_ready(name);
    }
  }
  auto record_outcome = [&](TaskOutcome outcome) {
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
  auto stop = [&] {
    if (stopping) {
      return;
    }
    stopping = true;
    pending -= static_cast<std::int64_t>(context->queue.clear());
    context->runner->cancel_running();
  };
  std::optional<Error> failure_to_execute;
  auto block_dependents = [&](const std::string& failed) {
    std::vector<std::string> stack = {failed};
    while (!stack.empty()) {
      std::string name = std::move(stack.back());
      stack.pop_back();
      if (auto it = dependents.find(name); it != dependents.end()) {
        for (const std::string& dependent : it->second) {
          if (blocked.insert(dependent).second) {
            stack.push_back(dependent);
          }
        }
      }
    }
  };

  // The tasks that ended with a result their dependents may use (succeeded,
  // or failed and tolerated), and those whose command ran and succeeded.
  std::unordered_map<std::string, DependencyState> ended;
  std::unordered_set<std::string> ran_commands;
  auto dependency_states = [&](const std::string& name) {
    std::vector<DependencyState> states;
    for (const std::string& dependency : config.tasks.at(name).depends_on) {
      auto found = ended.find(dependency);
      const bool listed =
          std::any_of(states.begin(), states.end(),
                      [&](const DependencyState& state) { return state.task == dependency; });
      if (found != ended.end() && !listed) {
        states.push_back(found->second);
      }
    }
    return states;
  };

  // On GitHub Actions a failure's report waits until the others are
  // printed, so that the open group at the end is the one people see.
  std::vector<std::pair<std::string, TaskResult>> failures_last;
  // With --explain: why a task ran (or was restored) instead of hitting its
  // cache, under its report.
  auto explained = [&](const TaskResult& result) -> std::optional<std::string> {
    if (settings.explain && result.reason && (!result.cached || result.from_remote)) {
      return result.reason;
    }
    return std::nullopt;
  };
  auto report = [&](const std::string& name, const TaskResult& result, const TaskConfig& task) {
    const bool captured = context->capture && !context->streamed.contains(name);
    if (output.mode == OutputMode::Grouped && output.ci_markers && !result.success &&
        !task.ignore_errors) {
      failures_last.emplace_back(name, result);
      return;
    }
    in_display([&] {
      report_with_output(console, name, result, task, stats, outcome.exit_code, output, captured,
                         line_prefix(console, name, context->prefix_width), explained(result));
    });
  };

  while (true) {
    release_held();
    if (pending == 0) {
      break;
    }
    Completion completion = context->completions.receive();
    --pending;
    if (holding_terminal == completion.name) {
      holding_terminal.reset();
    }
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
    stats.durations[name] = result.duration;
    // A cached task keeps the duration of the run that produced its result:
    // a restored one as its entry says, which also becomes this project's
    // estimate for it.
    if (result.cached) {
      if (result.produced_in) {
        stats.cache_saved[name] = *result.produced_in;
        history.record(name, *result.produced_in);
        history_changed = true;
      } else if (auto produced = history.last(name)) {
        stats.cache_saved[name] = *produced;
      }
    } else if (result.success) {
      history.record(name, result.duration);
      history_changed = true;
    }
    report(name, result, task);
    if (completion.audit) {
      in_display([&] {
        report_audit(console, name, *completion.audit, settings.audit == AuditMode::Strict);
      });
    }
    record_outcome(TaskOutcome{
        .name = name,
        .status = result.cached ? (result.from_remote ? TaskStatus::Restored : TaskStatus::Cached)
                  : result.success     ? TaskStatus::Ok
                  : task.ignore_errors ? TaskStatus::Warned
                                       : TaskStatus::Failed,
        .exit_code = result.cached ? std::nullopt : std::optional<std::int32_t>(result.exit_code),
        .duration = result.duration,
        .reason = result.cached && !result.from_remote ? std::nullopt : result.reason,
        .command = completion.command,
        .cache_key = result.cache_key,
        .timed_out = result.timed_out,
        .audit = completion.audit});
    if (stopping) {
      continue;
    }
    if (!result.success && !task.ignore_errors) {
      if (settings.keep_going) {
        block_dependents(name);
        continue;
      }
      stop();
      continue;
    }
    // What the task left is what its dependents compare with what they saw
    // last. One without inputs always runs and counts as nothing new.
    ended[name] = DependencyState{.task = name,
                                  .ran = !result.cached && !task.inputs.empty() && result.success,
                                  .failed = !result.success,
                                  .outputs = result.outputs_left};
    if (result.success && !result.cached) {
      ran_commands.insert(name);
    }
    if (auto it = dependents.find(name); it != dependents.end()) {
      for (const std::string& dependent : it->second) {
        if (--waiting_on[dependent] == 0 && !blocked.contains(dependent)) {
          context->dependencies.set(dependent, dependency_states(dependent));
          make_ready(dependent);
        }
      }
    }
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
      report_with_output(
          console, name, failed.second, config.tasks.at(name), stats, outcome.exit_code, output,
          context->capture && !context->streamed.contains(name),
          line_prefix(console, name, context->prefix_width), explained(failed.second));
    });
  }
  for (const std::string& name : plan) {
    if (blocked.contains(name)) {
      ++stats.not_run;
      in_display([&] { report_not_run(console, name); });
    }
  }
  stop_on_return.finish_progress();
  print_summary(console, stats, config.tasks, plan, std::chrono::steady_clock::now());
  return outcome;
}

}  // namespace vortan
