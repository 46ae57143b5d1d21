#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/dependency_outputs.h"
#include "cache/task_cache.h"
#include "config/config.h"
#include "engine/priority.h"
#include "runner/task_result.h"

namespace vortan {

// What the tasks of one run that ended with a result their dependents may
// use (a success, or a tolerated failure) left behind, and which of them ran
// their command. A value; the coordinator keeps it.
class EndedTasks {
 public:
  // `name` (configured as `task`) ended with `result`, which its dependents
  // may use. A task without inputs, or a daemon, always runs and so counts
  // as nothing new for them.
  void record(const std::string& name, const TaskResult& result, const TaskConfig& task);

  // What each dependency of `task` that ended left, once each, in
  // `depends_on` order.
  std::vector<DependencyState> states_for(const TaskConfig& task) const;

  // The tasks of `plan` that succeeded leaving outputs behind and after
  // which a task depending on them, directly or not, ran its command: that
  // command may have changed them. Each with its direct dependents that
  // ended with a usable result, once each.
  std::vector<OutputsToSettle> to_settle(const std::vector<std::string>& plan,
                                         const Dependents& dependents,
                                         const std::map<std::string, TaskConfig>& tasks) const;

 private:
  // Whether a task below `name` in `dependents` ran its command.
  bool ran_below(const std::string& name, const Dependents& dependents) const;

  std::unordered_map<std::string, DependencyState> ended_;
  std::unordered_set<std::string> ran_commands_;
};

}  // namespace vortan
