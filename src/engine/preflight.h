#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "config/config.h"
#include "runner/task_result.h"

namespace vortan {

// Whether the program `name` can be found (a `name` holding "/" is checked
// as it is). The real lookup is `lookup_along`; tests inject their own.
using ProgramLookup = std::function<bool(const std::string& name)>;

// Looks programs up in-process along `search_path`, which should be the PATH
// the tasks' shell gets (`task_search_path`): an executable regular file, as
// `which` decides. Any thread.
ProgramLookup lookup_along(std::string search_path);

// One thing a task needs that is not there.
struct PreflightProblem {
  enum class Kind {
    Program,    // the command's program cannot be found
    Input,      // an input path is missing
    Pattern,    // an input pattern matches nothing
    Directory,  // the task's `cwd` is not a directory
    Outside,    // the task's `cwd` is a directory that leads outside the project
  };
  std::string task;
  Kind kind = Kind::Program;
  std::string subject;  // the program, the input as written, or the directory
  // A task this one depends on (in the plan) may still provide it: any
  // upstream task for a program (an install step), an upstream task whose
  // `outputs` cover it for an input or a directory.
  bool deferrable = false;

  bool operator==(const PreflightProblem&) const = default;
};

// What every task of `plan` needs that is missing, in plan order (per task:
// directory, program, then inputs in list order). A program is looked up
// through `lookup` (each distinct program once; a "./" or "../" path must
// exist relative to the task's directory; a command that starts with shell
// syntax or a builtin is not checked, see `command_program`); inputs are
// relative to the working directory (a pattern must match some entry of the
// tree). Errors: "Task {task} not found" for a planned name without a task,
// "Invalid pattern '{pattern}' in task '{task}': {reason}" for an input or
// output pattern that does not compile. Main thread or a worker.
Result<std::vector<PreflightProblem>> find_preflight_problems(
    const std::vector<std::string>& plan, const std::map<std::string, TaskConfig>& tasks,
    const ProgramLookup& lookup);

// The text of `problem` after its mark: "Task '{task}' requires binary
// '{program}', but it was not found in PATH." (followed by `hint_line` when
// `with_hint`), "... defined inputs '{input}', but
// this path is missing.", "... but no matching files were found.", or "Task
// '{task}' runs in '{directory}', but this directory is missing.".
std::string problem_text(const Console& console, const PreflightProblem& problem,
                         const TaskConfig& task, bool with_hint);

// "\n   💡 Tip: {hint}" for a missing program of a task with a hint; empty
// otherwise.
std::string hint_line(const Console& console, const PreflightProblem& problem,
                      const TaskConfig& task);

// What the pre-flight check found. The problems are the lines printed under
// the failure heading; `fatal_reason` is set when the run must end with
// status 1 (after a missing binary or input, or a pattern that does not
// compile). `deferred` names the tasks with a problem an upstream task may
// still mend: they are checked again just before they start.
struct PreflightReport {
  std::vector<std::string> problems;
  std::optional<std::string> fatal_reason;
  std::set<std::string> deferred = {};
  bool passed() const { return !fatal_reason.has_value(); }
};

// Checks every planned task (`find_preflight_problems`). Prints the header,
// the problems that no upstream task could mend and, when there are any or a
// name or pattern is at fault, "Validation failed: {reason}"; ending the
// process is left to the caller. Main thread only.
PreflightReport preflight_check(Console& console, const std::vector<std::string>& plan,
                                const std::map<std::string, TaskConfig>& tasks,
                                const ProgramLookup& lookup);

// The check made just before a task of `deferred` starts: its problems
// again, programs looked up through a fresh `make_lookup()` (an upstream
// install may have made the virtual environment). When one remains, the task
// ends failed (status 1) before its command runs, and its "✘" lines are
// printed on `console` (a sequential run) or kept as its output (a parallel
// one, printed with its failure). Worker threads.
std::function<std::optional<TaskResult>(const std::string& name, bool parallel)> start_check(
    Console& console, std::set<std::string> deferred, std::map<std::string, TaskConfig> tasks,
    std::function<ProgramLookup()> make_lookup);

}  // namespace vortan
