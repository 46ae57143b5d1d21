#include "engine/preflight.h"

#include <unordered_map>

#include "platform/files.h"
#include "config/task_inputs.h"
#include "util/glob.h"
#include "platform/process.h"
#include "util/utf8.h"
#include "platform/walk.h"

namespace vortan {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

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

bool which_finds(const std::string& binary) {
  auto status = platform::run_quiet("which", {binary});
  return status.has_value() && *status == 0;
}

std::string first_word(std::string_view cmd) {
  // Ill-formed bytes decode as U+FFFD, which is not white space, so they stay
  // part of the word.
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < cmd.size() && is_unicode_space(next_code_point(cmd, pos))) {
    start = pos;
  }
  std::size_t end = start;
  pos = start;
  while (pos < cmd.size() && !is_unicode_space(next_code_point(cmd, pos))) {
    end = pos;
  }
  return std::string(cmd.substr(start, end - start));
}

PreflightReport preflight_check(Console& console, const std::vector<std::string>& plan,
                                const std::map<std::string, TaskConfig>& tasks,
                                const BinaryLookup& lookup) {
  print_info(console, "🔍 Validating environment...");
  PreflightReport report;
  auto fail = [&](std::string reason) {
    print_error(console, "Validation failed: " + reason);
    report.fatal_reason = std::move(reason);
    return report;
  };
  // One lookup per distinct program: `which` is a child process each time.
  std::unordered_map<std::string, bool> found;
  for (const std::string& name : plan) {
    auto entry = tasks.find(name);
    if (entry == tasks.end()) {
      return fail("Task " + name + " not found");
    }
    const TaskConfig& task = entry->second;
    std::string binary = first_word(task.cmd);
    bool binary_ok;
    if (binary.starts_with("./") || binary.starts_with("../")) {
      binary_ok = platform::path_exists(binary);
    } else {
      auto known = found.find(binary);
      if (known == found.end()) {
        known = found.emplace(binary, lookup(binary)).first;
      }
      binary_ok = known->second;
    }
    if (!binary_ok) {
      std::string problem = mark(console) + " Task '" + console.paint(name, Style{.bold = true}) +
                            "' requires binary '" +
                            console.paint(binary, Style{.colour = Colour::Yellow}) +
                            "', but it was not found in PATH.";
      if (task.hint) {
        problem +=
            "\n   " + console.paint("💡 Tip:", Style{.colour = Colour::Cyan}) + " " + *task.hint;
      }
      report.problems.push_back(std::move(problem));
    }
    for (const std::string& input : task.inputs) {
      std::string lead = mark(console) + " Task '" + console.paint(name, Style{.bold = true}) +
                         "' defined inputs '" +
                         console.paint(input, Style{.colour = Colour::Yellow}) + "', but ";
      if (classify_input(input).is_glob()) {
        auto pattern = GlobSet::compile({input});
        if (!pattern.has_value()) {
          return fail("Invalid pattern '" + input + "' in task '" + name +
                      "': " + pattern.error().message);
        }
        if (!any_entry_matches(*pattern)) {
          report.problems.push_back(lead + "no matching files were found.");
        }
      } else if (!platform::path_exists(input)) {
        report.problems.push_back(lead + "this path is missing.");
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
