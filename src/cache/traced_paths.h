#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "util/glob.h"

namespace vortan {

// What the audit and `auto` inputs make of the absolute paths a traced
// command touched.

// `path` relative to `root` when it lies below it; nothing for `root` itself
// or a path outside it.
std::optional<std::string> path_below(const std::string& path, const std::string& root);

// Whether the root-relative `relative` lies in vortan's state or a virtual
// environment, which neither the audit nor `auto` inputs count (the
// environment key covers the venv).
bool in_state_or_venv(std::string_view relative);

// Whether a root-relative path is one of `entries` (paths and globs, as
// `inputs`, `outputs` and `audit_ignore` are written).
class PathSelection {
 public:
  // Errors: a glob that does not compile.
  static Result<PathSelection> compile(const std::vector<std::string>& entries);

  bool selects(std::string_view relative) const;

 private:
  std::vector<std::string> paths_;
  std::optional<GlobSet> globs_;
};

}  // namespace vortan
