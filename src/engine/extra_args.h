#pragma once

#include <set>
#include <string>
#include <vector>

namespace vortan {

// The words given after "--" and the tasks they are for: the ones the user
// asked for by name, by tag or in the picker, never their dependencies.
// Read only during a run; any thread.
struct ExtraArgs {
  std::vector<std::string> words;
  std::set<std::string> tasks;

  // `words` when `task` receives them, otherwise no words.
  const std::vector<std::string>& for_task(const std::string& task) const {
    static const std::vector<std::string> k_none;
    return tasks.contains(task) ? words : k_none;
  }
};

}  // namespace vortan
