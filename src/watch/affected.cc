#include "watch/affected.h"

#include <algorithm>
#include <string_view>

#include "cache/fingerprint.h"
#include "config/task_inputs.h"
#include "config/vortan_paths.h"
#include "engine/plan.h"
#include "platform/walk.h"

namespace vortan {

namespace fs = std::filesystem;

namespace {

// Lexically normal and without a trailing separator, so that "/work/app/"
// has the same components as "/work/app".
fs::path without_trailing_separator(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

}  // namespace

std::optional<std::string> relative_to_root(const fs::path& path, const fs::path& root) {
  const fs::path base = without_trailing_separator(root);
  const fs::path full = without_trailing_separator(path);
  // The comparison stops at the end of the shorter path. For the root /work/app,
  // /work/app/src/a.py uses up the root and leaves src/a.py, while /work/app2/b.py stops at app
  // against app2 with root components left over.
  auto [base_at, full_at] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (base_at != base.end()) {
    return std::nullopt;
  }
  fs::path rest;
  for (; full_at != full.end(); ++full_at) {
    rest /= *full_at;
  }
  return rest.generic_string();
}

std::vector<fs::path> project_changes(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<fs::path> kept;
  for (const fs::path& path : paths) {
    auto relative = relative_to_root(path, root);
    if (relative && !is_at_or_below(*relative, k_state_directory)) {
      kept.push_back(path);
    }
  }
  return kept;
}

bool touches_config_file(const std::vector<fs::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), [](const fs::path& path) {
    const std::string text = path.string();
    return text.ends_with("pyproject.toml") || text.ends_with("vortan.toml");
  });
}

std::vector<std::string> watched_tasks(const Config& config, const std::string& name) {
  if (!config.tasks.contains(name)) {
    return {};
  }
  // An unknown dependency or a cycle fails the run itself; until it is
  // mended the task's own inputs are what is watched.
  auto plan = build_plan(config, {name}, std::nullopt);
  return plan.has_value() ? *plan : std::vector<std::string>{name};
}

namespace {

// Whether `task`'s inputs select one of `relative_changes` as its
// fingerprint would, leaving out `outputs` (which the run itself writes).
bool selects_a_change(const TaskConfig& task, const std::vector<std::string>& outputs,
                      const std::vector<std::string>& relative_changes, const fs::path& root,
                      const platform::IgnoreSettings& settings) {
  std::vector<std::string> inputs;
  std::vector<std::string> paths_only;
  for (const std::string& text : task.inputs) {
    TaskInput input = classify_input(text);
    std::string kept = text;
    if (!input.is_glob() && fs::path(text).is_absolute()) {
      // Joined to the root an absolute input stays itself; it can still
      // name a place inside the project.
      auto inside = relative_to_root(input.text, root);
      if (!inside) {
        continue;
      }
      kept = inside->empty() ? "." : *inside;
    }
    if (!input.is_glob()) {
      paths_only.push_back(kept);
    }
    inputs.push_back(std::move(kept));
  }
  // A pattern that does not compile fails the run itself; the task's path
  // inputs still count here.
  auto compiled = InputSelector::compile(inputs, outputs);
  if (!compiled.has_value()) {
    compiled = InputSelector::compile(paths_only, outputs);
  }
  if (!compiled.has_value()) {
    compiled = InputSelector::compile(paths_only);
  }
  const InputSelector& selector = *compiled;
  platform::WalkOptions walk;
  walk.settings = settings;
  walk.named = selector.named_paths();
  return std::any_of(relative_changes.begin(), relative_changes.end(),
                     [&](const std::string& path) {
                       return selector.selects(path) && !platform::walk_excludes(root, path, walk);
                     });
}

}  // namespace

std::vector<std::string> affected_tasks(const Config& config,
                                        const std::vector<std::string>& requested,
                                        const std::vector<fs::path>& changed, const fs::path& root,
                                        const platform::IgnoreSettings& settings) {
  std::vector<std::string> relative_changes;
  for (const fs::path& path : changed) {
    if (auto relative = relative_to_root(path, root)) {
      relative_changes.push_back(std::move(*relative));
    }
  }
  std::vector<std::string> affected;
  for (const std::string& name : requested) {
    if (std::find(affected.begin(), affected.end(), name) != affected.end()) {
      continue;
    }
    const std::vector<std::string> watched = watched_tasks(config, name);
    // What any task of the run declares as its outputs is written by the run
    // itself (a task's own writes, a migration's database): such a write
    // must not start the run again.
    std::vector<std::string> outputs;
    for (const std::string& task : watched) {
      const std::vector<std::string>& declared = config.tasks.at(task).outputs;
      outputs.insert(outputs.end(), declared.begin(), declared.end());
    }
    bool hit = std::any_of(watched.begin(), watched.end(), [&](const std::string& task) {
      return selects_a_change(config.tasks.at(task), outputs, relative_changes, root, settings);
    });
    if (hit) {
      affected.push_back(name);
    }
  }
  return affected;
}

void Debouncer::on_event(const std::vector<fs::path>& paths, Clock::time_point now) {
  for (const fs::path& path : paths) {
    // pending_ keeps the order of first arrival and seen_ tells whether a path is already there;
    // the two must hold the same paths.
    if (seen_.insert(path).second) {
      pending_.push_back(path);
    }
  }
  // Moved forward even when every path was a repeat, so a file saved again and again keeps
  // postponing the batch.
  last_change_ = now;
}

bool Debouncer::should_fire(Clock::time_point now) const {
  return !pending_.empty() && now - last_change_ >= quiet_;
}

std::vector<fs::path> Debouncer::take() {
  std::vector<fs::path> batch;
  batch.swap(pending_);
  // Without this, a path from the batch just taken would be dropped when it changes again.
  seen_.clear();
  return batch;
}

}  // namespace vortan
