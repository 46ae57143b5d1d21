#include "engine/preflight.h"

#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/task_inputs.h"
#include "platform/directory_names.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "util/display_text.h"
#include "util/glob.h"
#include "util/shell_words.h"

namespace vortan {

namespace {

using Kind = PreflightProblem::Kind;

// Whether any entry of the tree under the working directory, the directory
// itself included, matches `pattern`. Hidden and ignored entries count too;
// the walk stops at the first match.
bool any_entry_matches(const GlobSet& pattern) {
  bool matched = false;
  platform::walk_all(".", [&](std::string_view relative) {
    matched = pattern.matches(relative);
    return !matched;
  });
  return matched;
}

bool glob_matches(const std::string& pattern, const std::string& path) {
  auto compiled = GlobSet::compile({pattern});
  return compiled.has_value() && compiled->matches(path);
}

// Whether declaring `output` may make `needed` (an input, or a directory)
// exist: one lies at or below the other, or a pattern matches the other's
// path. Generous on purpose: what is let through here is checked again when
// the task starts.
bool may_provide(const std::string& output, const std::string& needed) {
  TaskInput out = classify_input(output);
  TaskInput in = classify_input(needed);
  if (out.is_glob() && !in.is_glob() && glob_matches(out.text, in.text)) {
    return true;
  }
  if (in.is_glob() && !out.is_glob() && glob_matches(in.text, out.text)) {
    return true;
  }
  return is_at_or_below(in.base, out.base) || is_at_or_below(out.base, in.base);
}

// The tasks of the plan that `name` depends on, directly or not.
std::vector<const TaskConfig*> upstream_tasks(const std::string& name,
                                              const std::map<std::string, TaskConfig>& tasks,
                                              const std::set<std::string>& planned) {
  std::vector<const TaskConfig*> found;
  std::set<std::string> seen{name};
  std::vector<std::string> stack{name};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    auto entry = tasks.find(current);
    if (entry == tasks.end()) {
      continue;
    }
    for (const std::string& dependency : entry->second.depends_on) {
      auto upstream = tasks.find(dependency);
      if (planned.contains(dependency) && upstream != tasks.end() &&
          seen.insert(dependency).second) {
        found.push_back(&upstream->second);
        stack.push_back(dependency);
      }
    }
  }
  return found;
}

bool provided_upstream(const std::string& needed, const std::vector<const TaskConfig*>& upstream) {
  for (const TaskConfig* task : upstream) {
    for (const std::string& output : task->outputs) {
      if (may_provide(output, needed)) {
        return true;
      }
    }
  }
  return false;
}

// Whether `cwd`, a directory, lies inside the project once links are
// followed.
bool leads_inside(const std::string& cwd) {
  auto root = platform::canonical_path(".");
  auto target = platform::canonical_path(cwd);
  if (!root || !target) {
    return false;
  }
  auto relative = target->lexically_relative(*root);
  return !relative.empty() && *relative.begin() != "..";
}

// Whether path inputs exist, as `stat` finds them. A directory in which
// the plan names many files (tasks over files of their own) is listed once
// instead; a name its listing lacks or cannot vouch for (a link) is looked at
// on its own.
class PathPresence {
 public:
  PathPresence(const std::vector<std::string>& plan,
               const std::map<std::string, TaskConfig>& tasks) {
    std::unordered_map<std::string_view, std::size_t> named;
    for (const std::string& name : plan) {
      auto entry = tasks.find(name);
      if (entry == tasks.end()) {
        continue;
      }
      for (const std::string& input : entry->second.inputs) {
        if (auto place = split(input)) {
          ++named[place->first];
        }
      }
    }
    for (const auto& [directory, count] : named) {
      if (count >= k_listed_from) {
        auto names = platform::plain_entry_names(directory.empty() ? "." : std::string(directory));
        listed_.emplace(std::string(directory),
                        std::unordered_set<std::string>(std::make_move_iterator(names.begin()),
                                                        std::make_move_iterator(names.end())));
      }
    }
  }

  bool exists(const std::string& input) const {
    if (auto place = split(input)) {
      auto listed = listed_.find(std::string(place->first));
      if (listed != listed_.end() && listed->second.contains(std::string(place->second))) {
        return true;
      }
    }
    return platform::path_exists(input);
  }

 private:
  static constexpr std::size_t k_listed_from = 16;

  // The directory and the name of a path input in normal form ("" for the
  // working directory); nothing for any other input.
  static std::optional<std::pair<std::string_view, std::string_view>> split(
      std::string_view input) {
    if (input.empty() || input.front() == '/' || has_glob_meta(input) ||
        normalize_input_path(input) != input) {
      return std::nullopt;
    }
    const std::size_t slash = input.rfind('/');
    if (slash == std::string_view::npos) {
      return std::pair{std::string_view(), input};
    }
    return std::pair{input.substr(0, slash), input.substr(slash + 1)};
  }

  std::unordered_map<std::string, std::unordered_set<std::string>> listed_;
};

Error invalid_pattern(const std::string& pattern, const std::string& task, const Error& cause) {
  return make_error("Invalid pattern '" + display(pattern) + "' in task '" + display(task) +
                    "': " + display(cause.message));
}

std::string mark(const Console& console) {
  return console.paint("✘", Style{.colour = Colour::Red});
}

}  // namespace

ProgramLookup lookup_along(std::string search_path) {
  return [path = std::move(search_path)](const std::string& program) {
    return platform::program_exists(program, path);
  };
}

Result<std::vector<PreflightProblem>> find_preflight_problems(
    const std::vector<std::string>& plan, const std::map<std::string, TaskConfig>& tasks,
    const ProgramLookup& lookup) {
  std::set<std::string> planned(plan.begin(), plan.end());
  std::vector<PreflightProblem> problems;
  // One lookup per distinct program: each reads several directories.
  std::unordered_map<std::string, bool> found;
  const PathPresence paths(plan, tasks);
  for (const std::string& name : plan) {
    auto entry = tasks.find(name);
    if (entry == tasks.end()) {
      return make_error("Task " + display(name) + " not found");
    }
    const TaskConfig& task = entry->second;
    // Walked only for a task with a problem: a long chain without any must
    // not cost a walk per task.
    std::optional<std::vector<const TaskConfig*>> upstream_found;
    auto upstream = [&]() -> const std::vector<const TaskConfig*>& {
      if (!upstream_found) {
        upstream_found = upstream_tasks(name, tasks, planned);
      }
      return *upstream_found;
    };
    bool directory_ok = true;
    if (!task.cwd.empty()) {
      if (!platform::is_directory(task.cwd)) {
        directory_ok = false;
        problems.push_back(
            {name, Kind::Directory, task.cwd, provided_upstream(task.cwd, upstream())});
      } else if (!leads_inside(task.cwd)) {
        // No task of the plan can move it back inside: never deferred.
        directory_ok = false;
        problems.push_back({name, Kind::Outside, task.cwd, false});
      }
    }
    // Reserved words, builtins and expansions are the shell's to judge; a
    // real failure there is reported by the run itself.
    CommandProgram program = command_program(task.cmd);
    bool program_ok = true;
    if (program.kind == CommandProgram::Kind::RelativePath) {
      // Relative to where the command runs; unknowable while that is missing.
      program_ok =
          !directory_ok || platform::path_exists(std::filesystem::path(task.cwd) / program.word);
    } else if (program.kind == CommandProgram::Kind::Program) {
      auto known = found.find(program.word);
      if (known == found.end()) {
        known = found.emplace(program.word, lookup(program.word)).first;
      }
      program_ok = known->second;
    }
    if (!program_ok) {
      problems.push_back({name, Kind::Program, program.word, !upstream().empty()});
    }
    for (const std::string& input : task.inputs) {
      bool exists = true;
      if (classify_input(input).is_glob()) {
        auto pattern = GlobSet::compile({input});
        if (!pattern.has_value()) {
          return invalid_pattern(input, name, pattern.error());
        }
        exists = any_entry_matches(*pattern);
      } else {
        exists = paths.exists(input);
      }
      if (!exists) {
        problems.push_back({name, classify_input(input).is_glob() ? Kind::Pattern : Kind::Input,
                            input, provided_upstream(input, upstream())});
      }
    }
    // Outputs need not exist before the run, but a pattern must compile.
    for (const std::string& output : task.outputs) {
      if (classify_input(output).is_glob()) {
        auto pattern = GlobSet::compile({output});
        if (!pattern.has_value()) {
          return invalid_pattern(output, name, pattern.error());
        }
      }
    }
  }
  return problems;
}

std::string problem_text(const Console& console, const PreflightProblem& problem,
                         const TaskConfig& task, bool with_hint) {
  std::string lead = "Task '" + console.paint(display(problem.task), Style{.bold = true}) + "' ";
  std::string subject = console.paint(display(problem.subject), Style{.colour = Colour::Yellow});
  switch (problem.kind) {
    case Kind::Program:
      return lead + "requires binary '" + subject + "', but it was not found in PATH." +
             (with_hint ? hint_line(console, problem, task) : "");
    case Kind::Input:
      return lead + "defined inputs '" + subject + "', but this path is missing.";
    case Kind::Pattern:
      return lead + "defined inputs '" + subject + "', but no matching files were found.";
    case Kind::Directory:
      return lead + "runs in '" + subject + "', but this directory is missing.";
    case Kind::Outside:
      return lead + "runs in '" + subject + "', but this directory leads outside the project.";
  }
  return lead;
}

std::string hint_line(const Console& console, const PreflightProblem& problem,
                      const TaskConfig& task) {
  if (problem.kind != Kind::Program || !task.hint) {
    return {};
  }
  return "\n   " + console.paint("💡 Tip:", Style{.colour = Colour::Cyan}) + " " +
         display(*task.hint);
}

PreflightReport preflight_check(Console& console, const std::vector<std::string>& plan,
                                const std::map<std::string, TaskConfig>& tasks,
                                const ProgramLookup& lookup) {
  print_info(console, "🔍 Validating environment...");
  PreflightReport report;
  auto fail = [&](std::string reason) {
    print_error(console, "Validation failed: " + reason);
    report.fatal_reason = std::move(reason);
    return report;
  };
  auto found = find_preflight_problems(plan, tasks, lookup);
  if (!found.has_value()) {
    return fail(found.error().message);
  }
  for (const PreflightProblem& problem : *found) {
    if (problem.deferrable) {
      report.deferred.insert(problem.task);
    } else {
      report.problems.push_back(mark(console) + " " +
                                problem_text(console, problem, tasks.at(problem.task), true));
    }
  }
  if (!report.problems.empty()) {
    std::string text = "\n" +
                       console.paint("⚠️  Pre-flight validation failed:",
                                     Style{.colour = Colour::Yellow, .bold = true}) +
                       "\n";
    for (const std::string& problem : report.problems) {
      text += "  " + problem + "\n";
    }
    console.out(text + "\n");
    return fail("Environment check failed. Please resolve the issues above.");
  }
  return report;
}

std::function<std::optional<TaskResult>(const std::string& name, bool parallel)> start_check(
    Console& console, std::set<std::string> deferred, std::map<std::string, TaskConfig> tasks,
    std::function<ProgramLookup()> make_lookup) {
  return [&console, deferred = std::move(deferred), tasks = std::move(tasks),
          make_lookup = std::move(make_lookup)](const std::string& name,
                                                bool parallel) -> std::optional<TaskResult> {
    if (!deferred.contains(name)) {
      return std::nullopt;
    }
    // Upstream tasks have all finished by now, so nothing is deferred
    // further: the task is checked on its own.
    auto found = find_preflight_problems({name}, tasks, make_lookup());
    std::string text;
    if (!found.has_value()) {
      text = mark(console) + " " + display(found.error().message) + "\n";
    } else {
      for (const PreflightProblem& problem : *found) {
        text += mark(console) + " " + problem_text(console, problem, tasks.at(name), false) + "\n";
      }
    }
    if (text.empty()) {
      return std::nullopt;
    }
    TaskResult refused;
    refused.exit_code = 1;
    refused.success = false;
    if (parallel) {
      // The report ends captured output with a line break of its own.
      text.pop_back();
      refused.captured_stdout = text;
    } else {
      console.out(text);
    }
    return refused;
  };
}

}  // namespace vortan
