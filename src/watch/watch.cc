#include "watch/watch.h"
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/console.h"
#include "config/load.h"
#include "config/task_inputs.h"
#include "config/vortan_paths.h"
#include "engine/plan.h"
#include "engine/run.h"
#include "platform/env.h"
#include "platform/gitignore.h"
#include "platform/user_dirs.h"
#include "platform/watcher.h"
#include "runner/child_registry.h"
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

// Watches the project files and the existing inputs of the requested tasks
// and of every task they depend on: a path input itself, a glob's fixed
// leading directory (the project root when it starts with a metacharacter).
// Paths already watched are skipped by the watcher, so calling this again
// after a reload only adds what is new.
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
  for (const std::string& requested : tasks) {
    for (const std::string& name : watched_tasks(config, requested)) {
      // A glob is watched through the directory its matches must lie in (the
      // project root when it may match anywhere); a missing path is skipped.
      for (const std::string& text : config.tasks.at(name).inputs) {
        TaskInput input = classify_input(text);
        std::string place = input.is_glob() ? (input.base.empty() ? "." : input.base) : text;
        if (!place.empty() && platform::path_exists(place)) {
          TRY(watcher.add(place, Recursion::Recursive));
        }
      }
    }
  }
  return ok();
}

// The requested tasks: the names given, or those carrying the tag.
std::vector<std::string> watched_names(const Config& config, const RunRequest& request) {
  if (!request.tag) {
    return request.tasks;
  }
  auto names = requested_tasks(config, request.tasks, request.tag);
  return names ? *names : request.tasks;
}

// A watch run: the session's options with `tasks` named instead of the tag.
RunRequest watch_request(const RunRequest& session, std::vector<std::string> tasks) {
  RunRequest request = session;
  request.tasks = std::move(tasks);
  request.tag.reset();
  request.dry_run = false;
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

// The runs of a watch session: one at a time, each on a thread of its own
// when the seams can stop one, else on the loop's thread. A failed pre-flight
// or task ends the run, not watching, and an error it returns (an unknown
// task, say) is not shown.
class Runs {
 public:
  explicit Runs(WatchSeams& seams) : seams_(seams) {}
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;
  ~Runs() { wait(); }

  bool in_background() const { return seams_.cancel && seams_.resume; }

  // Starts `tasks`; a run still in progress is stopped first and its tasks
  // are run again with them.
  void start(std::vector<std::string> tasks) {
    if (in_background() && running()) {
      seams_.cancel();
      for (const std::string& name : current_) {
        if (std::find(tasks.begin(), tasks.end(), name) == tasks.end()) {
          tasks.push_back(name);
        }
      }
    }
    wait();
    if (!in_background()) {
      (void)seams_.run(tasks);
      print_still_watching(seams_.console);
      return;
    }
    seams_.resume();
    current_ = tasks;
    done_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, tasks = std::move(tasks), done = done_] {
      (void)seams_.run(tasks);
      print_still_watching(seams_.console);
      done->store(true);
    });
  }

  // Whether a run is in progress.
  bool running() const { return thread_.joinable() && done_ && !done_->load(); }

  // Waits for the run in progress, if any.
  void wait() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  WatchSeams& seams_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::vector<std::string> current_;
};

// One batch: reload the configuration when a project file changed, then
// re-run the requested tasks the changes touch.
void handle_batch(std::vector<fs::path> changed, bool overflowed, const ConfigLocation& location,
                  Config& config, const RunRequest& request, const platform::Env& env,
                  WatchSeams& seams, Runs& runs) {
  Console& console = seams.console;
  changed = project_changes(changed, location.root);
  if (changed.empty() && !overflowed) {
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
      (void)add_watches(seams.source, config, watched_names(config, request));
      print_info(console, "Config reloaded successfully.");
    } else {
      // The previous configuration stays in force; the run below, which
      // loads the file itself, fails with this same error without a word.
      seams.report_error(reloaded.error());
    }
  }
  std::vector<std::string> tasks = watched_names(config, request);
  // Changes were lost: any requested task may be affected.
  std::vector<std::string> affected = overflowed
                                          ? tasks
                                          : affected_tasks(config, tasks, changed, location.root,
                                                           platform::ignore_settings_from(env));
  if (affected.empty()) {
    if (printed) {
      print_still_watching(console);
    }
    return;
  }
  print_banner(console, "🔄 Changes detected. Re-running affected tasks...", Colour::Cyan);
  runs.start(std::move(affected));
}

}  // namespace

Status watch_project(Project project, const RunRequest& request, const platform::Env& env,
                     WatchSeams& seams) {
  const ConfigLocation location = std::move(project.location);
  Config config = std::move(project.config);
  TRY(add_watches(seams.source, config, watched_names(config, request)));

  Console& console = seams.console;
  print_info(console, "Precision Watch active. Waiting for changes...");
  Runs runs(seams);
  runs.start(watched_names(config, request));

  // Changes made while a run is in progress (the tasks' own writes
  // included) wait in the source and are collected after it returns.
  Debouncer debouncer(seams.now(), seams.quiet);
  bool overflowed = false;
  while (true) {
    if (auto message = seams.source.receive_for(k_receive_timeout)) {
      if (const auto* event = std::get_if<WatchEvent>(&*message)) {
        if (event->kind == ChangeKind::Overflow) {
          overflowed = true;
          debouncer.on_event({location.root}, seams.now());
        } else if (counts_as_change(event->kind)) {
          debouncer.on_event(event->paths, seams.now());
        }
      } else {
        console.err("Watch error: " + std::get<WatchError>(*message).message + "\n");
      }
    } else if (seams.source.closed()) {
      runs.wait();
      return ok();
    }
    // Checked after every wake-up, not only after a quiet receive, so that
    // a stream of messages that are not changes cannot hold a batch back.
    if (debouncer.should_fire(seams.now())) {
      handle_batch(debouncer.take(), std::exchange(overflowed, false), location, config, request,
                   env, seams, runs);
    }
  }
}

Status watch_tasks(Console& console, Project project, const RunRequest& request,
                   const platform::Env& env, const ErrorReporter& report_error) {
  // A run refuses a state directory that is a link, and a watch session
  // shows no run's error: the session refuses it at its start instead.
  TRY(check_state_directories(""));
  TRY_ASSIGN(std::unique_ptr<ChangeSource> source, make_watcher_source());
  WatchSeams seams{
      .source = *source,
      .run =
          [&console, &env, &request](const std::vector<std::string>& batch) {
            return run_tasks_for_status(console, watch_request(request, batch), env);
          },
      .console = console,
      .report_error = report_error,
      .cancel = [] { ChildRegistry::process_registry().cancel_all(); },
      .resume = [] { ChildRegistry::process_registry().resume(); },
  };
  // Returns only on a start-up error: the operating system's source never
  // closes.
  return watch_project(std::move(project), request, env, seams);
}

}  // namespace vortan
