/*
 * Decides which tasks a set of changes touches and which of them must run. plan_affected first
 * goes through the plan once, recording a reason for each affected task, then walks down from the
 * affected requested tasks to collect what they need, and finally splits the plan in two.
 * redefined_tasks compares two configurations and yields a set of the kind plan_affected reads
 * from its change set.
 */
#include "engine/changed_tasks.h"

#include <algorithm>

#include "cache/fingerprint.h"
#include "cache/python_env.h"

namespace vortan {

namespace {

// "src/a.py", or "src/a.py (+2 more)" when the inputs select more changes.
std::string name_files(const std::vector<std::string>& selected) {
  // The list must not be empty; the caller checks that before asking for a text.
  std::string text = selected.front();
  if (selected.size() > 1) {
    text += " (+" + std::to_string(selected.size() - 1) + " more)";
  }
  return text;
}

}  // namespace

Result<AffectedPlan> plan_affected(const std::map<std::string, TaskConfig>& tasks,
                                   const std::vector<std::string>& plan,
                                   const std::vector<std::string>& requested,
                                   const ChangeSet& changes, const LeftOutByWalk& left_out) {
  // Sorting makes the file named in a reason independent of the order given, and dropping
  // duplicates keeps the '+N more' count true.
  std::vector<std::string> files = changes.files;
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<std::string> pin_files;
  for (const std::string& file : files) {
    if (file.find('/') == std::string::npos && is_pin_file(file)) {
      pin_files.push_back(file);
    }
  }

  AffectedPlan decided;
  // Plan order puts every dependency first, so one pass decides them all.
  for (const std::string& name : plan) {
    const TaskConfig& task = tasks.at(name);
    // The first reason found stays: each later test runs only while this is unset.
    std::optional<std::string> why;
    if (!task.inputs.empty()) {
      TRY_ASSIGN(InputSelector selector, InputSelector::compile(task.inputs, task.outputs));
      std::vector<std::string> selected;
      for (const std::string& file : files) {
        // left_out is tested before the call because calling an empty std::function throws.
        if (selector.selects(file) && !(left_out && left_out(file, selector.named_paths()))) {
          selected.push_back(file);
        }
      }
      if (!selected.empty()) {
        why = name_files(selected);
      }
    }
    if (!why && changes.redefined.contains(name)) {
      why = "its definition changed";
    }
    // A task without inputs never keys on anything, the environment included.
    if (!why && !task.inputs.empty() && keys_python_env(task) && !pin_files.empty()) {
      why = pin_files.front() + " (Python environment)";
    }
    if (!why) {
      for (const std::string& dependency : task.depends_on) {
        // Relies on the dependency having been decided earlier in the plan; one placed later would
        // look unaffected.
        if (decided.affected_by.contains(dependency)) {
          why = "dependency " + dependency;
          break;
        }
      }
    }
    if (!why && task.inputs.empty() && task.depends_on.empty()) {
      why = "no inputs";
    }
    if (why) {
      decided.affected_by[name] = std::move(*why);
    }
  }

  // From each affected requested task down to what it needs.
  std::set<std::string> runs;
  std::vector<std::string> stack;
  for (const std::string& name : requested) {
    // runs doubles as the visited set: a task is pushed only when newly inserted, so shared
    // dependencies are expanded once.
    if (decided.affected_by.contains(name) && runs.insert(name).second) {
      stack.push_back(name);
    }
  }
  while (!stack.empty()) {
    const std::string name = std::move(stack.back());
    stack.pop_back();
    for (const std::string& dependency : tasks.at(name).depends_on) {
      // The descent stops at an unaffected dependency without outputs. No affected task is lost by
      // that, since one below it would have made it affected too.
      const bool needed =
          decided.affected_by.contains(dependency) || !tasks.at(dependency).outputs.empty();
      if (needed && runs.insert(dependency).second) {
        stack.push_back(dependency);
      }
    }
  }
  // Going through the plan again restores its order, which the name-sorted set lost. An affected
  // task that no requested one leads to ends up in not_affected but keeps its reason.
  for (const std::string& name : plan) {
    (runs.contains(name) ? decided.run : decided.not_affected).push_back(name);
  }
  return decided;
}

std::set<std::string> redefined_tasks(const Config& before, const Config& now) {
  std::vector<std::string> changed_vars;
  for (const auto& [name, value] : now.vars) {
    auto found = before.vars.find(name);
    if (found == before.vars.end() || found->second != value) {
      changed_vars.push_back(name);
    }
  }
  for (const auto& [name, value] : before.vars) {
    if (!now.vars.contains(name)) {
      changed_vars.push_back(name);
    }
  }
  auto names_changed_var = [&](const TaskConfig& task) {
    std::vector<const std::string*> texts = {&task.cmd};
    for (const auto& [key, value] : task.env) {
      texts.push_back(&value);
    }
    return std::any_of(changed_vars.begin(), changed_vars.end(), [&](const std::string& var) {
      return std::any_of(texts.begin(), texts.end(), [&](const std::string* text) {
        // The closing brace or ':-' is part of the search, so a change of OUT does not match
        // '${OUT_DIR}'.
        return text->find("${" + var + "}") != std::string::npos ||
               text->find("${" + var + ":-") != std::string::npos;
      });
    });
  };
  // What only shows is no change of what the task does.
  auto behaviour = [](TaskConfig task) {
    // The task was taken by value, so clearing these fields leaves the configuration untouched.
    task.description.clear();
    task.hint.reset();
    return task;
  };
  std::set<std::string> redefined;
  // Only tasks of now are visited, so a task that was removed is not reported.
  for (const auto& [name, task] : now.tasks) {
    auto found = before.tasks.find(name);
    if (found == before.tasks.end() || !(behaviour(found->second) == behaviour(task)) ||
        names_changed_var(task)) {
      redefined.insert(name);
    }
  }
  return redefined;
}

}  // namespace vortan
