/*
 * Turns absolute paths into root-relative ones and tests those against directories and patterns.
 * `path_below` does the first step, and its result is the form that `in_state_or_venv` and
 * `PathSelection::selects` compare.
 */
#include "cache/traced_paths.h"

#include <algorithm>

#include "config/task_inputs.h"

namespace vortan {

std::optional<std::string> path_below(const std::string& path, const std::string& root) {
  if (root == "/") {
    return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
  }
  // The length test drops `root` itself, with or without a final slash, and keeps the index in
  // range. The slash test keeps `/a/bc` from counting as below `/a/b`.
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(root.size() + 1);
}

bool in_state_or_venv(std::string_view relative) {
  constexpr std::string_view k_left_out[] = {".vortan", ".venv", "venv"};
  return std::any_of(std::begin(k_left_out), std::end(k_left_out),
                     [&](std::string_view dir) { return is_at_or_below(relative, dir); });
}

Result<PathSelection> PathSelection::compile(const std::vector<std::string>& entries) {
  PathSelection selection;
  std::vector<std::string> globs;
  for (const std::string& entry : entries) {
    TaskInput input = classify_input(entry);
    if (input.is_glob()) {
      globs.push_back(input.text);
    } else {
      selection.paths_.push_back(input.text);
    }
  }
  // Without globs `globs_` stays unset, and `selects` then goes by the plain paths alone.
  if (!globs.empty()) {
    TRY_ASSIGN(GlobSet set, GlobSet::compile(globs));
    selection.globs_ = std::move(set);
  }
  return selection;
}

bool PathSelection::selects(std::string_view relative) const {
  return std::any_of(paths_.begin(), paths_.end(),
                     [&](const std::string& base) { return is_at_or_below(relative, base); }) ||
         (globs_ && globs_->matches(relative));
}

}  // namespace vortan
