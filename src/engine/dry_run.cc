#include "engine/dry_run.h"

#include <algorithm>
#include <map>

#include "cache/digest_index.h"
#include "cache/read_python_env.h"
#include "cache/task_cache.h"
#include "config/vortan_paths.h"
#include "engine/run_report.h"
#include "engine/worker_pool.h"
#include "util/display_text.h"
#include "util/json.h"

namespace vortan {

void print_dry_run(Console& console, const std::vector<std::string>& plan,
                   const std::map<std::string, TaskConfig>& tasks, const ExtraArgs& extra_args,
                   const VariableMap& variables, const std::vector<std::string>& secrets) {
  print_info(console, "🌵 Dry Run Plan:");
  std::string text;
  for (const std::string& name : plan) {
    auto entry = tasks.find(name);
    std::string_view cmd = entry == tasks.end() ? std::string_view() : entry->second.cmd;
    text += "  [" + display(name) + "] ";
    if (entry != tasks.end() && !entry->second.cwd.empty()) {
      text += "(in " + display(entry->second.cwd) + ") ";
    }
    text += display(redact_secrets(interpolate_command(cmd, extra_args.for_task(name), variables),
                                   secrets)) +
            "\n";
  }
  console.out(text);
}

Result<std::string> dry_run_json(const std::vector<std::string>& plan,
                                 const std::map<std::string, TaskConfig>& tasks,
                                 const ExtraArgs& extra_args, const VariableMap& variables,
                                 const DryRunSettings& settings) {
  const std::filesystem::path root(".");
  const FingerprintOptions options{.settings = settings.ignore, .prune = true, .now = std::nullopt};
  // Read, never saved: a dry run leaves the cache as it found it.
  DigestIndex index{std::filesystem::path(k_digest_index_file)};
  DigestIndex python_index{std::filesystem::path(k_python_digest_index_file)};
  // Read once for the whole plan, as a run reads it.
  std::optional<PythonEnvKey> python_env;
  auto python_env_of = [&]() -> Result<const PythonEnvKey*> {
    if (!python_env) {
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
  JsonWriter json;
  json.begin_object().key("version").string(VORTAN_VERSION).key("tasks").begin_array();
  for (const std::string& name : plan) {
    const TaskConfig& task = tasks.at(name);
    const std::vector<std::string>& args = extra_args.for_task(name);
    const std::string command = interpolate_command(task.cmd, args, variables);
    std::vector<DependencyState> dependencies;
    for (const std::string& dependency : task.depends_on) {
      auto found = would_leave.find(dependency);
      if (found != would_leave.end() &&
          std::none_of(dependencies.begin(), dependencies.end(),
                       [&](const DependencyState& state) { return state.task == dependency; })) {
        dependencies.push_back(found->second);
      }
    }
    const PythonEnvKey* python = nullptr;
    if (!task.inputs.empty() && keys_python_env(task)) {
      TRY_ASSIGN(python, python_env_of());
    }
    TRY_ASSIGN(CachePrediction prediction,
               predict_task_in(root, options, name, task, args, command, &index,
                               CacheContext{.env = &settings.env,
                                            .dependencies = std::move(dependencies),
                                            .force = settings.force,
                                            .place = command_place(task, variables),
                                            .python_env = python}));
    would_leave[name] = DependencyState{.task = name,
                                        .ran = !prediction.cached && !task.inputs.empty(),
                                        .failed = false,
                                        .outputs = prediction.outputs_left};
    json.begin_object()
        .key("name")
        .string(name)
        .key("command")
        .string(redact_secrets(command, settings.secrets))
        .key("cwd")
        .optional_string(task.cwd.empty() ? std::nullopt : std::optional<std::string>(task.cwd))
        .key("depends_on")
        .begin_array();
    for (const std::string& dependency : task.depends_on) {
      json.string(dependency);
    }
    json.end_array()
        .key("cached")
        .boolean(prediction.cached)
        .key("reason")
        .optional_string(prediction.reason)
        .key("cache_key")
        .optional_string(prediction.cache_key)
        .end_object();
  }
  json.end_array().end_object();
  return json.text();
}

}  // namespace vortan
