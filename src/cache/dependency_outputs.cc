/*
 * Compares what a task saw of its dependencies' outputs at its last success with what they hold
 * now, and builds the list to remember for next time. Both public functions walk the current
 * dependencies in order and look up earlier entries by task name. The list seen_outputs() returns
 * has the form dependency_verdict() takes as `seen`, so a dependency left out of it is later
 * judged by whether it ran.
 */
#include "cache/dependency_outputs.h"

#include <algorithm>

#include "cache/miss_reason.h"

namespace vortan {

namespace {

// The result points into `*seen`, so it lasts only while that vector is left unchanged.
const SeenOutputs* find_seen(const std::vector<SeenOutputs>* seen, const std::string& task) {
  if (seen == nullptr) {
    return nullptr;
  }
  auto found = std::find_if(seen->begin(), seen->end(),
                            [&](const SeenOutputs& entry) { return entry.task == task; });
  return found == seen->end() ? nullptr : &*found;
}

std::vector<FileDigest> as_digests(const OutputFiles& files) {
  std::vector<FileDigest> digests;
  digests.reserve(files.size());
  for (const ProducedFile& file : files) {
    digests.push_back(FileDigest{file.path, file.sha256});
  }
  return digests;
}

// "db.sqlite3 (from initdb) changed (+1 more)", or nothing when the files
// are the same.
std::optional<std::string> describe_change(const OutputFiles& before, const OutputFiles& now,
                                           const std::string& task) {
  if (before == now) {
    return std::nullopt;
  }
  FileChanges changes = compare_files(as_digests(before), as_digests(now));
  // One changed and one added file make 2, reported as the changed path with "(+1 more)".
  const std::size_t count = changes.changed.size() + changes.added.size() + changes.removed.size();
  std::string text;
  if (!changes.changed.empty()) {
    text = changes.changed.front() + " (from " + task + ") changed";
  } else if (!changes.added.empty()) {
    text = changes.added.front() + " (from " + task + ") added";
  } else if (!changes.removed.empty()) {
    text = changes.removed.front() + " (from " + task + ") removed";
  } else {
    // The same files and digests in another order: nothing to name.
    return std::nullopt;
  }
  if (count > 1) {
    text += " (+" + std::to_string(count - 1) + " more)";
  }
  return text;
}

}  // namespace

DependencyVerdict dependency_verdict(const std::vector<SeenOutputs>* seen,
                                     const std::vector<DependencyState>& now) {
  DependencyVerdict verdict;
  if (seen == nullptr) {
    return verdict;
  }
  for (const DependencyState& dependency : now) {
    if (dependency.failed) {
      continue;
    }
    const SeenOutputs* saw = find_seen(seen, dependency.task);
    if (dependency.outputs != nullptr && saw != nullptr) {
      // Returns at once, overriding an "a dependency ran" noted for an earlier dependency.
      if (auto change = describe_change(saw->files, *dependency.outputs, dependency.task)) {
        return DependencyVerdict{.run = true, .reason = std::move(change)};
      }
      // Equal outputs settle it, even when the dependency ran.
      continue;
    }
    // Noted without returning, since a later dependency may still have a changed file to name.
    if (dependency.ran && !verdict.run) {
      verdict = DependencyVerdict{.run = true, .reason = "a dependency ran"};
    }
  }
  return verdict;
}

std::vector<SeenOutputs> seen_outputs(const std::vector<SeenOutputs>* before,
                                      const std::vector<DependencyState>& now) {
  std::vector<SeenOutputs> seen;
  for (const DependencyState& dependency : now) {
    if (dependency.failed) {
      if (const SeenOutputs* saw = find_seen(before, dependency.task)) {
        seen.push_back(*saw);
      }
    } else if (dependency.outputs != nullptr) {
      // An empty list is kept, unlike null, so files that appear later count as added.
      seen.push_back(SeenOutputs{dependency.task, *dependency.outputs});
    }
  }
  return seen;
}

}  // namespace vortan
