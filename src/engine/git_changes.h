#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "engine/changed_tasks.h"
#include "platform/env.h"

namespace vortan {

// What an `--affected REF` run compares with.
struct ChangesSince {
  // The changes since the merge base of REF and HEAD; nothing when there is
  // no merge base (a shallow clone), and every task runs.
  std::optional<ChangeSet> changes;
  // The one warning to show when `changes` is empty.
  std::optional<std::string> warning;
};

// Asks git, started along the PATH of `env` in the working directory (the
// project root), what changed since the merge base of `ref` and HEAD: the
// files `git diff` names between that commit and the working tree, the
// untracked files that are not ignored, all below the project root, and the
// tasks whose definition in the configuration file `source` differs from
// the file at that commit (every task when the file was not there or did
// not parse). Errors: "--affected needs a git repository: …", "Unknown git
// ref '{ref}'.", and git failing otherwise (its own message).
Result<ChangesSince> changes_since(const std::string& ref, const ConfigSource& source,
                                   const platform::Env& env);

}  // namespace vortan
