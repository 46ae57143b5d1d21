#include "engine/dry_run.h"

#include <set>

#include "cache/digest_index.h"
#include "cache/task_cache.h"
#include "config/vortan_paths.h"
#include "engine/run_report.h"
#include "engine/worker_pool.h"
#include "util/display_text.h"
#include "util/json.h"

namespace vortan {

void print_dry_run(Console& console, const std::vector<std::string>& plan,
                   const std::map<std::string, TaskConfig>& tasks, const ExtraArgs& extra_args,
                   const VariableMap& variables) {
  print_info(console, "🌵 Dry Run Plan:");
  std::string text;
  for (const std::string& name : plan) {
    auto entry = tasks.find(name);
    std::string_view cmd = entry == tasks.end() ? std::string_view() : entry->second.cmd;
    text += "  [" + display(name) + "] ";
    if (entry != tasks.end() && !entry->second.cwd.empty()) {
      text += "(in " + display(entry->second.cwd) + ") ";
    }
    text += display(interpolate_command(cmd, extra_args.for_task(name), variables)) + "\n";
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
  std::set<std::string> runs_again;
  JsonWriter json;
  json.begin_object().key("version").string(VORTAN_VERSION).key("tasks").begin_array();
  for (const std::string& name : plan) {
    const TaskConfig& task = tasks.at(name);
    const std::vector<std::string>& args = extra_args.for_task(name);
    const std::string command = interpolate_command(task.cmd, args, variables);
    bool rerun = false;
    for (const std::string& dependency : task.depends_on) {
      rerun = rerun || runs_again.contains(dependency);
    }
    TRY_ASSIGN(CachePrediction prediction,
               predict_task_in(root, options, name, task, args, command, &index,
                               CacheContext{.env = &settings.env,
                                            .rerun = rerun,
                                            .force = settings.force,
                                            .place = command_place(task, variables)}));
    if (!prediction.cached && !task.inputs.empty() && !task.daemon) {
      runs_again.insert(name);
    }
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
