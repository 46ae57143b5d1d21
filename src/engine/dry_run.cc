/*
 * Works out what a run would do without running it, and shows the answer as text or as JSON.
 * `predict_plan` goes through the plan once, asks `predict_task_in` about each task and passes the
 * expected state on to the tasks after it; the two public functions only format what it returns.
 * Dependencies must therefore come before their dependents in the plan. A failed prediction
 * returns before any output is made.
 */
#include "engine/dry_run.h"

#include <algorithm>
#include <map>

#include "cache/digest_index.h"
#include "cache/read_python_env.h"
#include "cache/task_cache.h"
#include "config/vortan_paths.h"
#include "engine/run_report.h"
#include "engine/task_report.h"
#include "engine/worker_pool.h"
#include "util/display_text.h"
#include "util/json.h"

namespace vortan {

namespace {

// One planned task as the run would see it now.
struct PlannedTask {
  // Both pointers refer to the caller's plan and task map, which must outlive this entry; the
  // command and the prediction are its own.
  const std::string* name;
  const TaskConfig* task;
  std::string command;
  CachePrediction prediction;
};

// Each task of `plan` with its expanded command and what its cache would
// say. A task whose dependency with inputs would run is said to run too, as
// in a real run.
Result<std::vector<PlannedTask>> predict_plan(const std::vector<std::string>& plan,
                                              const std::map<std::string, TaskConfig>& tasks,
                                              const ExtraArgs& extra_args,
                                              const VariableMap& variables,
                                              const DryRunSettings& settings) {
  const std::filesystem::path root(".");
  const FingerprintOptions options{.settings = settings.ignore, .prune = true, .now = std::nullopt};
  // Read, never saved: a dry run leaves the cache as it found it.
  DigestIndex index{std::filesystem::path(k_digest_index_file)};
  DigestIndex python_index{std::filesystem::path(k_python_digest_index_file)};
  // Read once for the whole plan, as a run reads it.
  std::optional<PythonEnvKey> python_env;
  // The environment is read when the first task needs it, so a plan without such a task never
  // reads it. The optional is filled once and outlives the loop, so the pointer handed out stays
  // valid for later tasks.
  auto python_env_of = [&]() -> Result<const PythonEnvKey*> {
    if (!python_env) {
      // PATH comes from the environment given for the run, not from this process; without one, an
      // empty string is passed.
      auto path = settings.env.find("PATH");
      TRY_ASSIGN(python_env, python_env_key(read_python_env(
                                 root, path != settings.env.end() ? path->second : std::string(),
                                 python_index)));
    }
    return &*python_env;
  };
  // What each task would leave for its dependents: one that would run
  // leaves outputs nobody can know yet, so its dependents are said to run
  // when it declares outputs as when it does not.
  std::map<std::string, DependencyState> would_leave;
  std::vector<PlannedTask> planned;
  planned.reserve(plan.size());
  for (const std::string& name : plan) {
    const TaskConfig& task = tasks.at(name);
    const std::vector<std::string>& args = extra_args.for_task(name);
    std::string command = interpolate_command(task.cmd, args, variables);
    std::vector<DependencyState> dependencies;
    for (const std::string& dependency : task.depends_on) {
      // A dependency that has not come up earlier in the plan adds no state. One listed twice,
      // such as {"gen", "gen"}, adds a single state.
      auto found = would_leave.find(dependency);
      if (found != would_leave.end() &&
          std::none_of(dependencies.begin(), dependencies.end(),
                       [&](const DependencyState& state) { return state.task == dependency; })) {
        dependencies.push_back(found->second);
      }
    }
    const PythonEnvKey* python = nullptr;
    // Without inputs, declared or automatic, a task does not ask for the Python environment, and
    // below it does not count as having run for its dependents.
    const bool keyed = !task.inputs.empty() || task.auto_inputs;
    if (keyed && keys_python_env(task)) {
      TRY_ASSIGN(python, python_env_of());
    }
    // Both the command as configured, inside `task`, and its expanded form are passed, along with
    // the states collected from dependencies.
    TRY_ASSIGN(CachePrediction prediction,
               predict_task_in(root, options, name, task, args, command, &index,
                               CacheContext{.env = &settings.env,
                                            .dependencies = std::move(dependencies),
                                            .force = settings.force,
                                            .place = command_place(task, variables),
                                            .python_env = python}));
    // For example, an uncached task with inputs gets `ran` true, which makes its dependents run;
    // an uncached daemon, or a task without inputs, gets false and does not. `failed` is false
    // because nothing has been executed that could fail.
    would_leave[name] = DependencyState{.task = name,
                                        .ran = !prediction.cached && keyed && !task.daemon,
                                        .failed = false,
                                        .outputs = prediction.outputs_left};
    // The moves come last, since the prediction needed `command` and the state above needed
    // `prediction`.
    planned.push_back(PlannedTask{&name, &task, std::move(command), std::move(prediction)});
  }
  return planned;
}

}  // namespace

Status print_dry_run(Console& console, const std::vector<std::string>& plan,
                     const std::map<std::string, TaskConfig>& tasks, const ExtraArgs& extra_args,
                     const VariableMap& variables, const DryRunSettings& settings) {
  // Predicted in full before the first line is printed, so an error leaves the console without
  // half a plan.
  TRY_ASSIGN(std::vector<PlannedTask> planned,
             predict_plan(plan, tasks, extra_args, variables, settings));
  if (settings.affected) {
    for (const std::string& name : settings.affected->not_affected) {
      report_not_affected(console, name);
    }
  }
  print_info(console, "🌵 Dry Run Plan:");
  std::string text;
  for (const PlannedTask& entry : planned) {
    text += "  [" + display(*entry.name) + "] ";
    if (!entry.task->cwd.empty()) {
      text += "(in " + display(entry.task->cwd) + ") ";
    }
    // Secrets are replaced before `display` sees the command, so they are matched against the
    // unaltered text.
    text += display(redact_secrets(entry.command, settings.secrets)) + "\n";
    if (settings.affected) {
      // A planned task without an entry here runs only for its outputs; it gets no "affected"
      // line, just its verdict.
      if (auto why = settings.affected->affected_by.find(*entry.name);
          why != settings.affected->affected_by.end()) {
        text +=
            console.paint("    ↳ affected: " + display(why->second), Style{.dimmed = true}) + "\n";
      }
    }
    // "cached" takes precedence over a reason, and "runs" is the fallback for an uncached task
    // whose prediction gives none.
    const std::string verdict =
        entry.prediction.cached ? "cached" : entry.prediction.reason.value_or("runs");
    text += console.paint("    ↳ " + display(verdict), Style{.dimmed = true}) + "\n";
  }
  console.out(text);
  return ok();
}

Result<std::string> dry_run_json(const std::vector<std::string>& plan,
                                 const std::map<std::string, TaskConfig>& tasks,
                                 const ExtraArgs& extra_args, const VariableMap& variables,
                                 const DryRunSettings& settings) {
  TRY_ASSIGN(std::vector<PlannedTask> planned,
             predict_plan(plan, tasks, extra_args, variables, settings));
  JsonWriter json;
  json.begin_object().key("version").string(VORTAN_VERSION).key("tasks").begin_array();
  for (const PlannedTask& entry : planned) {
    const TaskConfig& task = *entry.task;
    // Names and commands go in without `display`, unlike in the printed plan; only the secrets are
    // replaced.
    json.begin_object()
        .key("name")
        .string(*entry.name)
        .key("command")
        .string(redact_secrets(entry.command, settings.secrets))
        .key("cwd")
        .optional_string(task.cwd.empty() ? std::nullopt : std::optional<std::string>(task.cwd))
        .key("depends_on")
        .begin_array();
    // The list is copied from the configuration as it stands, so it can name a dependency that is
    // not in the plan.
    for (const std::string& dependency : task.depends_on) {
      json.string(dependency);
    }
    json.end_array()
        .key("cached")
        .boolean(entry.prediction.cached)
        .key("reason")
        .optional_string(entry.prediction.reason)
        .key("cache_key")
        .optional_string(entry.prediction.cache_key);
    // The key is missing when `affected` is null and holds null when the task has no reason of its
    // own, so a reader can tell the two situations apart.
    if (settings.affected) {
      auto why = settings.affected->affected_by.find(*entry.name);
      json.key("affected_by")
          .optional_string(why != settings.affected->affected_by.end()
                               ? std::optional<std::string>(why->second)
                               : std::nullopt);
    }
    json.end_object();
  }
  json.end_array();
  // Written even when the list is empty, as an empty array, so its presence tells that affected
  // tasks were asked for.
  if (settings.affected) {
    json.key("not_affected").begin_array();
    for (const std::string& name : settings.affected->not_affected) {
      json.string(name);
    }
    json.end_array();
  }
  json.end_object();
  return json.text();
}

}  // namespace vortan
