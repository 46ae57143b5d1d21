#include "config/validate.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/task_inputs.h"
#include "config/vortan_paths.h"

namespace vortan {

namespace {

constexpr std::size_t k_unknown = static_cast<std::size_t>(-1);

// A NUL byte cannot reach the shell: it would see only the text before it
// and run something other than what is written.
Status check_names_and_nul_bytes(const Config& config) {
  for (const auto& [name, task] : config.tasks) {
    // A task is called by its name on the command line and its records are
    // named after it: an empty one could be neither asked for nor told apart
    // from the cache directory's hidden files.
    if (name.empty()) {
      return user_error("A task has an empty name; give it a name to call it by.");
    }
    if (task.cmd.find('\0') != std::string::npos) {
      return user_error("Task '" + name +
                        "' has a NUL byte in its command; the shell would see only the part "
                        "before it.");
    }
  }
  for (const auto& [name, value] : config.vars) {
    if (value.find('\0') != std::string::npos) {
      return user_error("Variable '" + name +
                        "' holds a NUL byte; a command would see only the part before it.");
    }
  }
  return ok();
}

bool is_variable_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// A task's directory is named from the project root and may not leave it:
// its command would otherwise work on files the project does not hold.
Status check_cwd(const std::string& name, std::string_view cwd) {
  bool outside = cwd.starts_with("/") || cwd.find('\0') != std::string_view::npos;
  std::size_t start = 0;
  while (!outside && start <= cwd.size()) {
    std::size_t end = cwd.find('/', start);
    outside = cwd.substr(start, end == std::string_view::npos ? end : end - start) == "..";
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  if (outside) {
    return user_error("Task '" + name + "' sets cwd '" + std::string(cwd) +
                      "' outside the project; it must be a directory inside it.");
  }
  return ok();
}

// Outputs are written back into the project when a shared result is
// restored, so none may point outside it or into vortan's own state.
Status check_outputs_and_env(const Config& config) {
  for (const auto& [name, task] : config.tasks) {
    for (const std::string& output : task.outputs) {
      TaskInput input = classify_input(output);
      std::string_view text = input.text;
      if (input.is_glob() && text.starts_with("./")) {
        text.remove_prefix(2);
      }
      bool outside = text.starts_with("/");
      bool reserved = false;
      std::size_t start = 0;
      bool first = true;
      while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        std::string_view part =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        outside = outside || part == "..";
        reserved = reserved || (first && part == k_state_directory);
        first = false;
        if (end == std::string_view::npos) {
          break;
        }
        start = end + 1;
      }
      if (outside) {
        return user_error("Task '" + name + "' declares output '" + output +
                          "' outside the project; outputs must lie inside it.");
      }
      if (reserved) {
        return user_error("Task '" + name + "' declares output '" + output +
                          "' inside .vortan, which holds vortan's own state.");
      }
    }
    for (const std::string& variable : task.input_env) {
      if (!is_variable_name(variable)) {
        return user_error("Task '" + name + "' lists '" + variable +
                          "' in input_env, which is not an environment variable name.");
      }
    }
    for (const auto& [variable, value] : task.env) {
      if (!is_variable_name(variable)) {
        return user_error("Task '" + name + "' sets '" + variable +
                          "' in env, which is not an environment variable name.");
      }
      if (value.find('\0') != std::string::npos) {
        return user_error("Task '" + name + "' sets '" + variable +
                          "' in env to a value with a NUL byte; the command would see only the "
                          "part before it.");
      }
    }
    TRY(check_cwd(name, task.cwd));
  }
  return ok();
}

}  // namespace

// Tasks are examined in ascending name order, each task's own dependency
// names before the cycle walk from it, so the fault reported is always the
// same one. A task whose walk finished is remembered: nothing reachable from
// it lies on a cycle or on the current path, so skipping it changes no
// result and keeps the work linear. The walk keeps its own stack so that a
// long chain cannot overflow the thread's.
Status validate_config(const Config& config) {
  TRY(check_names_and_nul_bytes(config));
  TRY(check_outputs_and_env(config));
  if (config.tasks.empty()) {
    return ok();
  }
  std::vector<const std::string*> names;
  std::vector<const TaskConfig*> tasks;
  names.reserve(config.tasks.size());
  tasks.reserve(config.tasks.size());
  for (const auto& [name, task] : config.tasks) {
    names.push_back(&name);
    tasks.push_back(&task);
  }
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    index.emplace(*names[i], i);
  }
  // Every task's dependencies as indices, side by side in one array:
  // task i's are edges[first[i]] up to edges[first[i + 1]].
  std::vector<std::size_t> first;
  std::vector<std::size_t> edges;
  first.reserve(tasks.size() + 1);
  for (const TaskConfig* task : tasks) {
    first.push_back(edges.size());
    for (const std::string& dependency : task->depends_on) {
      auto it = index.find(dependency);
      edges.push_back(it == index.end() ? k_unknown : it->second);
    }
  }
  first.push_back(edges.size());

  enum class State : unsigned char { Unvisited, OnPath, Done };
  std::vector<State> state(tasks.size(), State::Unvisited);
  struct Frame {
    std::size_t task;
    std::size_t next;  // position in `edges`
  };
  std::vector<Frame> stack;
  for (std::size_t start = 0; start < tasks.size(); ++start) {
    for (std::size_t k = 0; k < tasks[start]->depends_on.size(); ++k) {
      if (edges[first[start] + k] == k_unknown) {
        return user_error("Task '" + *names[start] + "' depends on unknown task '" +
                          tasks[start]->depends_on[k] + "'");
      }
    }
    if (state[start] == State::Done) {
      continue;
    }
    state[start] = State::OnPath;
    stack.push_back({start, first[start]});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == first[frame.task + 1]) {
        state[frame.task] = State::Done;
        stack.pop_back();
        continue;
      }
      std::size_t next = edges[frame.next++];
      // An unknown name is reported when its owner is examined.
      if (next == k_unknown || state[next] == State::Done) {
        continue;
      }
      if (state[next] == State::OnPath) {
        return user_error("Circular dependency detected at task '" + *names[next] + "'");
      }
      state[next] = State::OnPath;
      stack.push_back({next, first[next]});
    }
  }
  return ok();
}

}  // namespace vortan
