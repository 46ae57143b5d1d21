/*
 * Opens the project, offers its task names in a prompt and hands the chosen one to a run callback.
 * `pick_task` only supplies the terminal prompt and `run_tasks`; the whole sequence is in
 * `pick_task_with`, so tests can drive it with substitutes. Project errors and an empty task list
 * return before the prompt is asked.
 */
#include "tools/picker.h"

#include <string>
#include <vector>

#include "config/project.h"
#include "util/display_text.h"

namespace vortan {

Status pick_task_with(Prompt& prompt, Console& console, const platform::Env& env,
                      const std::function<Status(const RunRequest&)>& run,
                      const RunRequest& options) {
  TRY_ASSIGN(Project project,
             open_project(console, env, Validate::No, "No project found. Run `vortan init`."));
  const Config& config = project.config;
  if (config.tasks.empty()) {
    return user_error("No tasks defined in vortan.toml");
  }
  // The task map is ordered byte-wise, which is the order shown.
  std::vector<std::string> names;
  // Parallel to `names`: the prompt returns an index, and the run needs the raw name, not its
  // display form.
  std::vector<std::string> shown;
  for (const auto& [name, task] : config.tasks) {
    names.push_back(name);
    shown.push_back(display(name));
  }
  auto choice =
      prompt.select("Select a task to run:", shown, "↑↓ to move, enter to select, esc to exit");
  if (!choice.has_value()) {
    console.out("Exited.\n");
    return ok();
  }
  const std::string& name = names[*choice];
  console.out("Selected: " + shown[*choice] + "\n");
  RunRequest request = options;
  request.tasks = {name};
  return run(request);
}

Status pick_task(Console& console, const platform::Env& env, const RunRequest& options) {
  auto prompt = make_terminal_prompt();
  return pick_task_with(
      *prompt, console, env,
      [&console, &env](const RunRequest& request) { return run_tasks(console, request, env); },
      options);
}

}  // namespace vortan
