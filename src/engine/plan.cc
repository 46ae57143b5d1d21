#include "engine/plan.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "util/edit_distance.h"

namespace vortan {

namespace {

// As far as a mistyped command is from the one it suggests.
constexpr std::size_t k_suggestion_distance = 2;

}  // namespace

// Where the document leaves an order to the maps and sets (the tag scan, the
// needed set), names are taken in ascending byte-wise order, so the same
// request always yields the same plan. Both walks keep their own stacks: a
// long dependency chain must not overflow the thread's.
Result<std::vector<std::string>> requested_tasks(const Config& config,
                                                 const std::vector<std::string>& names,
                                                 const std::optional<std::string>& tag) {
  std::vector<std::string> requested = names;
  if (tag) {
    std::size_t named = requested.size();
    for (const auto& [name, task] : config.tasks) {
      if (std::find(task.tags.begin(), task.tags.end(), *tag) != task.tags.end()) {
        requested.push_back(name);
      }
    }
    // Running nothing and reporting success would let a mistyped tag pass
    // in CI unnoticed.
    if (requested.size() == named) {
      return user_error("No task has the tag '" + *tag + "'.");
    }
  }
  return requested;
}

Result<std::vector<std::string>> build_plan(const Config& config,
                                            const std::vector<std::string>& names,
                                            const std::optional<std::string>& tag) {
  TRY_ASSIGN(std::vector<std::string> requested, requested_tasks(config, names, tag));
  std::vector<std::string_view> stack(requested.begin(), requested.end());

  // Closure, last requested first, so that of several unknown names the
  // last one requested is reported.
  std::set<std::string_view> needed;
  while (!stack.empty()) {
    std::string_view name = stack.back();
    stack.pop_back();
    if (!needed.insert(name).second) {
      continue;
    }
    auto it = config.tasks.find(std::string(name));
    if (it == config.tasks.end()) {
      Error error = user_error("Task '" + std::string(name) + "' not found.");
      std::vector<std::string> known;
      for (const auto& [known_name, task] : config.tasks) {
        known.push_back(known_name);
      }
      error.suggestion = closest_match(name, known, k_suggestion_distance).value_or("");
      return error;
    }
    for (const std::string& dependency : it->second.depends_on) {
      stack.push_back(dependency);
    }
  }

  // Depth-first post-order: every task after its dependencies, which are
  // placed in their declared order.
  enum class State : unsigned char { Visiting, Visited };
  std::unordered_map<std::string_view, State> state;
  struct Frame {
    std::string_view name;
    const std::vector<std::string>* dependencies;
    std::size_t next;
  };
  auto frame_for = [&](std::string_view name) {
    auto it = config.tasks.find(std::string(name));
    return Frame{name, it == config.tasks.end() ? nullptr : &it->second.depends_on, 0};
  };
  std::vector<std::string> plan;
  plan.reserve(needed.size());
  std::vector<Frame> frames;
  for (std::string_view root : needed) {
    if (state.contains(root)) {
      continue;
    }
    state[root] = State::Visiting;
    frames.push_back(frame_for(root));
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.dependencies == nullptr || frame.next == frame.dependencies->size()) {
        state[frame.name] = State::Visited;
        plan.emplace_back(frame.name);
        frames.pop_back();
        continue;
      }
      std::string_view dependency = (*frame.dependencies)[frame.next++];
      auto it = state.find(dependency);
      if (it != state.end()) {
        if (it->second == State::Visiting) {
          return user_error("Circular dependency at '" + std::string(dependency) + "'");
        }
        continue;
      }
      state[dependency] = State::Visiting;
      frames.push_back(frame_for(dependency));
    }
  }
  return plan;
}

}  // namespace vortan
