#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runner/task_result.h"

namespace vortan {

// Where a task's command runs and what it adds to its environment.
struct CommandPlace {
  // Relative to the working directory (the project root); empty: there.
  std::string directory = {};
  // Set for the command only, after PATH, each replacing a variable of the
  // same name.
  std::vector<std::pair<std::string, std::string>> env = {};

  bool operator==(const CommandPlace&) const = default;
};

// How long a command asked to stop (SIGTERM to its group) has before it is
// killed (SIGKILL), unless `set_stop_grace` says otherwise.
inline constexpr std::chrono::seconds k_stop_grace{10};

// The grace period in force for this process: `k_stop_grace` until
// `set_stop_grace` changes it (the hidden `--stop-grace MS`, which the test
// suite passes so that its stubborn commands are killed quickly). Any thread.
std::chrono::milliseconds stop_grace();
// Call before any command starts.
void set_stop_grace(std::chrono::milliseconds grace);

// The exit code of a command stopped by its time limit, as timeout(1) gives.
inline constexpr std::int32_t k_timed_out_exit_code = 124;

// Receives each piece of captured output as it arrives, from the thread
// running the command.
using OutputSink = std::function<void(OutputStream stream, std::string_view bytes)>;

// Everything about how one command runs besides its line; new settings of a
// task's command are added here.
struct CommandOptions {
  // `success` follows these (0 always succeeds).
  std::vector<std::int32_t> accepted_exit_codes;
  // Output is captured into the result (and the command gets a process group
  // of its own) when true; otherwise it goes to the terminal.
  bool capture = false;
  // Stopped (SIGTERM to its group, SIGKILL after `stop_grace()`) once this
  // much time has passed; no limit when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Where the command runs and what it adds to its environment.
  CommandPlace place = {};
  // Told every piece of captured output as it arrives; none when empty.
  OutputSink on_output = {};
  // With `capture`: the command's standard error goes where its standard
  // output goes, one pipe, so that lines written a moment apart to the two
  // keep their order; everything comes back as standard output.
  bool one_stream = false;
  // What the command leaves running when its shell ends (a server started in
  // the background) stays, after the run too; otherwise it is stopped.
  bool daemon = false;
  // A traced command: the variables that load the tracer (set last) and the
  // report file the command gets as `platform::k_trace_descriptor`; -1: none.
  // Borrowed: its owner (the task's trace recorder) keeps it open until the
  // command has been started.
  std::vector<std::pair<std::string, std::string>> trace_env = {};
  int trace_fd = -1;
};

// Runs one command line and reports how it ended. The scheduler and the cache
// talk to this interface so that tests can script outcomes.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `command_line` through `sh -c`; `success` follows
  // `accepted_exit_codes` (0 always succeeds); output is captured into the
  // result when `capture`. Called from worker threads.
  virtual Result<TaskResult> run(const std::string& command_line,
                                 const std::vector<std::int32_t>& accepted_exit_codes,
                                 bool capture) = 0;
  // `run` in `place`. Runners that only script outcomes need not care where
  // a command would run: by default the place is ignored.
  virtual Result<TaskResult> run_in(const CommandPlace& place, const std::string& command_line,
                                    const std::vector<std::int32_t>& accepted_exit_codes,
                                    bool capture) {
    (void)place;
    return run(command_line, accepted_exit_codes, capture);
  }
  // `run` with every option; runners without limits ignore the rest.
  virtual Result<TaskResult> run_with(const std::string& command_line,
                                      const CommandOptions& options) {
    return run(command_line, options.accepted_exit_codes, options.capture);
  }
  // Stops every command running now or started until `resume` (SIGTERM to
  // its group, SIGKILL after the grace period); their results come back
  // cancelled. Called by the coordinator; returns at once.
  virtual void cancel_running() {}
  // Lets commands run again after `cancel_running`.
  virtual void resume() {}
};

// The real runner: spawns `sh -c <command_line>` in the working directory
// (or `options.place.directory` below it) with the project's virtual
// environment in front of PATH and `options.place.env` set, in a process
// group of its own (which takes the terminal's foreground when the command
// writes to a terminal the runner holds), registers the child for the
// interrupt handler and waits for its end. Then, unless `options.daemon`,
// whatever the command left (in its group, or adopted orphans marked as its)
// is stopped (SIGTERM, SIGKILL after `k_stop_grace`) and reaped.
Result<TaskResult> run_command(const std::string& command_line, const CommandOptions& options);

// `run_command` without a time limit.
inline Result<TaskResult> run_command(const std::string& command_line,
                                      const std::vector<std::int32_t>& accepted_exit_codes,
                                      bool capture) {
  return run_command(command_line, CommandOptions{.accepted_exit_codes = accepted_exit_codes,
                                                  .capture = capture,
                                                  .timeout = std::nullopt});
}

// `entries` ("NAME=value") with each of `variables` set, replacing an entry
// of the same name. Pure.
std::vector<std::string> with_variables(
    std::vector<std::string> entries,
    const std::vector<std::pair<std::string, std::string>>& variables);

// The project's virtual-environment directory, by its absolute path, the
// working directory being the project root: ".venv/bin" if it exists
// (symbolic links followed), else "venv/bin" if it exists, else nothing.
std::optional<std::string> virtual_env_bin();

// The PATH a task's shell gets: `child_path` of `virtual_env_bin` and the
// runner's own PATH (empty when unset). The pre-flight check searches the
// same. Any thread.
std::string task_search_path();

// The PATH a task's shell gets: `venv_bin`, ":" and `runner_path` (even when
// that is empty), or `runner_path` alone without a virtual environment.
std::string child_path(const std::optional<std::string>& venv_bin, std::string_view runner_path);

// True when `exit_code` is 0 or listed in `accepted_exit_codes`.
bool is_accepted(std::int32_t exit_code, const std::vector<std::int32_t>& accepted_exit_codes);

class ShellRunner final : public CommandRunner {
 public:
  Result<TaskResult> run(const std::string& command_line,
                         const std::vector<std::int32_t>& accepted_exit_codes,
                         bool capture) override {
    return run_command(command_line, accepted_exit_codes, capture);
  }
  Result<TaskResult> run_in(const CommandPlace& place, const std::string& command_line,
                            const std::vector<std::int32_t>& accepted_exit_codes,
                            bool capture) override {
    return run_command(command_line, CommandOptions{.accepted_exit_codes = accepted_exit_codes,
                                                    .capture = capture,
                                                    .timeout = std::nullopt,
                                                    .place = place});
  }
  Result<TaskResult> run_with(const std::string& command_line,
                              const CommandOptions& options) override {
    return run_command(command_line, options);
  }
  void cancel_running() override;
  void resume() override;
};

}  // namespace vortan
