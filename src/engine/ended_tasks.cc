/*
 * Remembers how each task ended and answers two questions from that: what a task should know about
 * its dependencies, and which outputs need settling because a command ran somewhere below them.
 * `record` is the only writer, so the other methods see just the tasks recorded before they are
 * called.
 */
#include "engine/ended_tasks.h"

#include <algorithm>
#include <utility>

namespace vortan {

void EndedTasks::record(const std::string& name, const TaskResult& result, const TaskConfig& task) {
  // `ran` is narrower than membership in `ran_commands_`: a daemon or a task without inputs that
  // succeeds uncached has `ran` false but is still inserted below.
  ended_[name] = DependencyState{
      .task = name,
      .ran = !result.cached && !task.inputs.empty() && !task.daemon && result.success,
      .failed = !result.success,
      .outputs = result.outputs_left};
  if (result.success && !result.cached) {
    ran_commands_.insert(name);
  }
}

std::vector<DependencyState> EndedTasks::states_for(const TaskConfig& task) const {
  std::vector<DependencyState> states;
  for (const std::string& dependency : task.depends_on) {
    auto found = ended_.find(dependency);
    const bool listed =
        std::any_of(states.begin(), states.end(),
                    [&](const DependencyState& state) { return state.task == dependency; });
    // A dependency that has not ended is skipped, and a repeated one is added once, at its first
    // place in `depends_on`.
    if (found != ended_.end() && !listed) {
      states.push_back(found->second);
    }
  }
  return states;
}

bool EndedTasks::ran_below(const std::string& name, const Dependents& dependents) const {
  std::unordered_set<std::string> seen;
  // `at` throws if the task has no dependents, so the caller checks that first. The list is copied
  // because the walk uses it up as its stack.
  std::vector<std::string> stack = dependents.at(name);
  while (!stack.empty()) {
    std::string next = std::move(stack.back());
    stack.pop_back();
    // Two paths can lead to the same dependent; visiting it once saves work and also ends the walk
    // if the graph has a cycle.
    if (!seen.insert(next).second) {
      continue;
    }
    if (ran_commands_.contains(next)) {
      return true;
    }
    if (auto further = dependents.find(next); further != dependents.end()) {
      stack.insert(stack.end(), further->second.begin(), further->second.end());
    }
  }
  return false;
}

std::vector<OutputsToSettle> EndedTasks::to_settle(
    const std::vector<std::string>& plan, const Dependents& dependents,
    const std::map<std::string, TaskConfig>& tasks) const {
  std::vector<OutputsToSettle> settle;
  for (const std::string& name : plan) {
    auto found = ended_.find(name);
    auto below = dependents.find(name);
    if (found == ended_.end() || found->second.failed || found->second.outputs == nullptr ||
        below == dependents.end() || !ran_below(name, dependents)) {
      continue;
    }
    OutputsToSettle task{.task = name,
                         .inputs = tasks.at(name).inputs,
                         .left = found->second.outputs,
                         .dependents = {}};
    // Only direct dependents are listed, although `ran_below` looks further. With gen, then test,
    // then serve, where only serve ran its command, gen is still settled, with a successfully
    // restored test as its dependent.
    for (const std::string& dependent : below->second) {
      auto state = ended_.find(dependent);
      if (state != ended_.end() && !state->second.failed &&
          std::find(task.dependents.begin(), task.dependents.end(), dependent) ==
              task.dependents.end()) {
        task.dependents.push_back(dependent);
      }
    }
    settle.push_back(std::move(task));
  }
  return settle;
}

}  // namespace vortan
