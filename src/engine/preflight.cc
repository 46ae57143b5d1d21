#include "engine/preflight.h"

#include <unordered_map>

#include "config/task_inputs.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "util/display_text.h"
#include "util/glob.h"
#include "util/shell_words.h"

namespace vortan {

namespace {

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

std::string mark(Console& console) { return console.paint("✘", Style{.colour = Colour::Red}); }

}  // namespace

ProgramLookup lookup_along(std::string search_path) {
  return [path = std::move(search_path)](const std::string& program) {
    return platform::program_exists(program, path);
  };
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
  // One lookup per distinct program: each reads several directories.
  std::unordered_map<std::string, bool> found;
  for (const std::string& name : plan) {
    auto entry = tasks.find(name);
    if (entry == tasks.end()) {
      return fail("Task " + display(name) + " not found");
    }
    const TaskConfig& task = entry->second;
    // Reserved words, builtins and expansions are the shell's to judge; a
    // real failure there is reported by the run itself.
    CommandProgram program = command_program(task.cmd);
    const std::string& binary = program.word;
    bool binary_ok = true;
    if (program.kind == CommandProgram::Kind::RelativePath) {
      binary_ok = platform::path_exists(binary);
    } else if (program.kind == CommandProgram::Kind::Program) {
      auto known = found.find(binary);
      if (known == found.end()) {
        known = found.emplace(binary, lookup(binary)).first;
      }
      binary_ok = known->second;
    }
    if (!binary_ok) {
      std::string problem =
          mark(console) + " Task '" + console.paint(display(name), Style{.bold = true}) +
          "' requires binary '" + console.paint(display(binary), Style{.colour = Colour::Yellow}) +
          "', but it was not found in PATH.";
      if (task.hint) {
        problem += "\n   " + console.paint("💡 Tip:", Style{.colour = Colour::Cyan}) + " " +
                   display(*task.hint);
      }
      report.problems.push_back(std::move(problem));
    }
    for (const std::string& input : task.inputs) {
      std::string lead = mark(console) + " Task '" +
                         console.paint(display(name), Style{.bold = true}) + "' defined inputs '" +
                         console.paint(display(input), Style{.colour = Colour::Yellow}) + "', but ";
      if (classify_input(input).is_glob()) {
        auto pattern = GlobSet::compile({input});
        if (!pattern.has_value()) {
          return fail("Invalid pattern '" + display(input) + "' in task '" + display(name) +
                      "': " + display(pattern.error().message));
        }
        if (!any_entry_matches(*pattern)) {
          report.problems.push_back(lead + "no matching files were found.");
        }
      } else if (!platform::path_exists(input)) {
        report.problems.push_back(lead + "this path is missing.");
      }
    }
    // Outputs need not exist before the run, but a pattern must compile.
    for (const std::string& output : task.outputs) {
      if (classify_input(output).is_glob()) {
        auto pattern = GlobSet::compile({output});
        if (!pattern.has_value()) {
          return fail("Invalid pattern '" + display(output) + "' in task '" + display(name) +
                      "': " + display(pattern.error().message));
        }
      }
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

}  // namespace vortan
