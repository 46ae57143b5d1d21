#include "tools/graph_view.h"

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vortan {

namespace {

constexpr std::string_view k_branch = "├── ";
constexpr std::string_view k_last_branch = "└── ";
constexpr std::string_view k_continuation = "│   ";
constexpr std::string_view k_blank = "    ";

// Draws one root's tree. A task reachable along several paths is drawn in
// full under each; only a name already on the current path stops the descent.
// The walk keeps its own stack and one shared prefix, so a long chain costs
// neither the thread's stack nor a prefix copy per level.
void print_tree(Console& console, const Config& config, std::string_view root) {
  struct Frame {
    std::string_view name;
    const std::vector<std::string>* dependencies;  // null: not a task
    std::size_t next;
    std::size_t prefix_length;  // the prefix before this node's children
  };
  std::vector<Frame> frames;
  std::unordered_set<std::string_view> path;
  std::string prefix;

  auto enter = [&](std::string_view name, bool is_last) {
    console.out(prefix + std::string(is_last ? k_last_branch : k_branch) + std::string(name) +
                "\n");
    if (path.contains(name)) {
      console.out("  " + prefix + " [RECURSION/CYCLE DETECTED]\n");
      return;
    }
    path.insert(name);
    auto it = config.tasks.find(std::string(name));
    frames.push_back(
        Frame{name, it == config.tasks.end() ? nullptr : &it->second.depends_on, 0, prefix.size()});
    if (it != config.tasks.end()) {
      prefix += is_last ? k_blank : k_continuation;
    }
  };

  enter(root, true);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.dependencies != nullptr && frame.next < frame.dependencies->size()) {
      std::size_t index = frame.next++;
      enter((*frame.dependencies)[index], index + 1 == frame.dependencies->size());
      continue;
    }
    prefix.resize(frame.prefix_length);
    path.erase(frame.name);
    frames.pop_back();
  }
}

}  // namespace

void print_graph(Console& console, const Config& config) {
  print_info(console, "Task Dependency Graph:");
  std::set<std::string_view> dependents;
  for (const auto& [name, task] : config.tasks) {
    dependents.insert(task.depends_on.begin(), task.depends_on.end());
  }
  // The map is ordered byte-wise, so the roots come out sorted.
  std::vector<std::string_view> roots;
  for (const auto& [name, task] : config.tasks) {
    if (!dependents.contains(name)) {
      roots.push_back(name);
    }
  }
  if (roots.empty()) {
    if (!config.tasks.empty()) {
      console.out("⚠️  Cycle detected or all tasks are inter-dependent!\n");
    }
    return;
  }
  for (std::string_view root : roots) {
    print_tree(console, config, root);
  }
}

}  // namespace vortan
