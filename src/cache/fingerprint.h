#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/gitignore.h"
#include "util/glob.h"

namespace vortan {

// Which files a task's `inputs` select. An input with a glob metacharacter is
// a whole-path glob; any other input names a path (after normalisation), and
// selects that file or every file beneath that directory. Immutable; any
// thread.
class InputSelector {
 public:
  // Compiles `inputs`; the glob compiler's error for a malformed pattern.
  static Result<InputSelector> compile(const std::vector<std::string>& inputs);

  // Whether the file at `relative` (from the project root) is selected.
  bool selects(std::string_view relative) const;
  // Whether the directory at `relative` could hold a selected file: it lies
  // on the way to, or inside, a named directory or the fixed leading
  // directories of a glob. Every directory when some glob can match anywhere.
  bool may_hold(std::string_view relative) const;
  // The normalised path inputs, which are read even when hidden or ignored
  // themselves.
  const std::vector<std::string>& named_paths() const { return paths_; }

 private:
  GlobSet globs_;
  std::vector<std::string> paths_;  // normalised path inputs
  std::vector<std::string> roots_;  // directories the walk has to reach
  bool everywhere_ = false;
};

struct FingerprintOptions {
  platform::IgnoreSettings settings;
  // Leave out directories that cannot hold a selected file. The digest is the
  // same either way; this only saves reading them.
  bool prune = true;
};

// The SHA-256 (64 lowercase hex digits) over the files below `root` that
// `inputs` select, walked with the ignore rules in byte order of names (a
// path input is read even when hidden or ignored itself): for
// each, its relative path (UTF-8, bad bytes as U+FFFD) and then its bytes,
// with nothing in between. Errors: a malformed pattern, a walk error, or
// "Failed to read file: {path}" with the OS error as cause. Any thread.
Result<std::string> compute_fingerprint(const std::filesystem::path& root,
                                        const std::vector<std::string>& inputs,
                                        const FingerprintOptions& options);

}  // namespace vortan
