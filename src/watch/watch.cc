#include "watch/watch.h"
#include "platform/files.h"
#include "platform/process_console.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/console.h"
#include "config/load.h"
#include "config/task_inputs.h"
#include "engine/run.h"
#include "platform/env.h"
#include "platform/gitignore.h"
#include "platform/user_dirs.h"
#include "platform/watcher.h"
#include "watch/affected.h"

namespace vortan {

namespace {

namespace fs = std::filesystem;
using platform::ChangeKind;
using platform::Recursion;
using platform::WatchError;
using platform::WatchEvent;
using platform::WatchMessage;

constexpr std::chrono::milliseconds k_receive_timeout{100};

// Watches the project files and the existing inputs of the requested tasks:
// a path input itself, a glob's fixed leading directory (the project root
// when it starts with a metacharacter). Paths already watched are skipped by
// the watcher, so calling this again after a reload only adds what is new.
Status add_watches(ChangeSource& watcher, const Config& config,
                   const std::vector<std::string>& tasks) {
  // The root itself, so that a configuration file deleted and created again
  // (as an editor or a checkout may do) is still seen: a watch on the file
  // alone ends with the file.
  TRY(watcher.add(".", Recursion::NonRecursive));
  for (const char* file : {"pyproject.toml", "vortan.toml"}) {
    if (platform::path_exists(file)) {
      TRY(watcher.add(file, Recursion::NonRecursive));
    }
  }
  for (const std::string& name : tasks) {
    auto task = config.tasks.find(name);
    if (task == config.tasks.end()) {
      continue;
    }
    // A glob is watched through the directory its matches must lie in (the
    // project root when it may match anywhere); a missing path is skipped.
    for (const std::string& text : task->second.inputs) {
      TaskInput input = classify_input(text);
      std::string place = input.is_glob() ? (input.base.empty() ? "." : input.base) : text;
      if (!place.empty() && platform::path_exists(place)) {
        TRY(watcher.add(place, Recursion::Recursive));
      }
    }
  }
  return ok();
}

// Watch runs use the defaults: automatic workers, no dry run, no extra
// arguments, tag or variables.
RunRequest watch_request(std::vector<std::string> tasks) {
  RunRequest request;
  request.tasks = std::move(tasks);
  return request;
}

bool counts_as_change(ChangeKind kind) {
  return kind == ChangeKind::Create || kind == ChangeKind::Modify || kind == ChangeKind::Remove;
}

void print_banner(Console& console, std::string_view text, Colour colour) {
  console.out("\n" + console.paint(text, Style{.colour = colour, .bold = true}) + "\n");
}

// Shown after each run so that the user knows watching goes on, after a
// failure too.
void print_still_watching(Console& console) {
  console.out(console.paint("ℹ Watching for changes... (Ctrl-C to stop)", Style{.dimmed = true}) +
              "\n");
}

// A run in watch mode: a failed pre-flight or task ends the run, not
// watching, and an error it returns (an unknown task, say) is not shown.
void run_in_watch(const std::vector<std::string>& tasks, WatchSeams& seams) {
  (void)seams.run(tasks);
  print_still_watching(seams.console);
}

// One batch: reload the configuration when a project file changed, then
// re-run the requested tasks the changes touch.
void handle_batch(std::vector<fs::path> changed, const ConfigLocation& location, Config& config,
                  const std::vector<std::string>& tasks, const platform::Env& env,
                  WatchSeams& seams) {
  Console& console = seams.console;
  changed = project_changes(changed, location.root);
  if (changed.empty()) {
    return;
  }
  bool printed = false;
  if (touches_config_file(changed)) {
    print_banner(console, "⚙️ Configuration change detected. Reloading...", Colour::Magenta);
    printed = true;
    auto reloaded = load_config_with_user_file(location.source, platform::user_config_file(env));
    if (reloaded.has_value()) {
      config = std::move(reloaded).value();
      show_config_warnings(console, config);
      // Watches that cannot be added now are left out; the earlier ones stay.
      (void)add_watches(seams.source, config, tasks);
      print_info(console, "Config reloaded successfully.");
    } else {
      // The previous configuration stays in force; the run below, which
      // loads the file itself, fails with this same error without a word.
      seams.report_error(reloaded.error());
    }
  }
  std::vector<std::string> affected =
      affected_tasks(config, tasks, changed, location.root, platform::ignore_settings_from(env));
  if (affected.empty()) {
    if (printed) {
      print_still_watching(console);
    }
    return;
  }
  print_banner(console, "🔄 Changes detected. Re-running affected tasks...", Colour::Cyan);
  run_in_watch(affected, seams);
}

}  // namespace

Status watch_project(Project project, const std::vector<std::string>& tasks,
                     const platform::Env& env, WatchSeams& seams) {
  const ConfigLocation location = std::move(project.location);
  Config config = std::move(project.config);
  TRY(add_watches(seams.source, config, tasks));

  Console& console = seams.console;
  print_info(console, "Precision Watch active. Waiting for changes...");
  run_in_watch(tasks, seams);

  // Changes made while a run is in progress (the tasks' own writes
  // included) wait in the source and are collected after it returns.
  Debouncer debouncer(seams.now(), seams.quiet);
  while (true) {
    if (auto message = seams.source.receive_for(k_receive_timeout)) {
      if (const auto* event = std::get_if<WatchEvent>(&*message)) {
        if (counts_as_change(event->kind)) {
          debouncer.on_event(event->paths, seams.now());
        }
      } else {
        console.err("Watch error: " + std::get<WatchError>(*message).message + "\n");
      }
    } else if (seams.source.closed()) {
      return ok();
    }
    // Checked after every wake-up, not only after a quiet receive, so that
    // a stream of messages that are not changes cannot hold a batch back.
    if (debouncer.should_fire(seams.now())) {
      handle_batch(debouncer.take(), location, config, tasks, env, seams);
    }
  }
}

Status watch_tasks(Project project, const std::vector<std::string>& tasks, const platform::Env& env,
                   const ErrorReporter& report_error) {
  TRY_ASSIGN(std::unique_ptr<ChangeSource> source, make_watcher_source());
  WatchSeams seams{
      .source = *source,
      .run =
          [&env](const std::vector<std::string>& batch) {
            return run_tasks_for_status(watch_request(batch), env);
          },
      .console = process_console(),
      .report_error = report_error,
  };
  // Returns only on a start-up error: the operating system's source never
  // closes.
  return watch_project(std::move(project), tasks, env, seams);
}

}  // namespace vortan
