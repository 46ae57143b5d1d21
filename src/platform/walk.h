#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/gitignore.h"

namespace vortan::platform {

// Walks everything below `root`, depth first, each directory before its
// contents, starting with `root` itself (given as the empty path). Hidden
// entries and ignored ones are included, symbolic links are not followed and
// entries that cannot be read are skipped. `visitor` receives each path
// relative to `root` (no leading "./") and returns whether to go on. The order
// within a directory is the file system's. Any thread.
void walk_all(const std::filesystem::path& root,
              const std::function<bool(std::string_view relative)>& visitor);

enum class EntryKind { Directory, File, Symlink, Other };

// One entry of an ignore-aware walk, valid only during the visitor's call.
struct WalkEntry {
  std::string_view relative;  // from the walk root, no leading "./"
  std::string_view name;      // the last component
  EntryKind kind;             // the entry itself (links not followed)
  bool regular_file;          // a regular file, or a link to one
  int dir_fd;                 // the open containing directory, for openat
};

// The ignore rules of a walk root's parent directories and of the repository
// it lies in, read once (`read_parent_rules`) for many walks from that root.
struct ParentRules;

struct WalkOptions {
  IgnoreSettings settings;
  // Asked before a directory below the root is entered (with its relative
  // path); false leaves it out together with everything beneath it. Unset
  // enters every directory the ignore rules allow.
  std::function<bool(std::string_view relative)> enter;
  // Relative paths (normalised, no leading "./" or trailing "/") that the
  // walk reaches even when one of their own components is hidden or ignored:
  // a hidden or ignored directory on the way to one is entered for that path
  // alone, and the named entry itself is visited. What lies beneath a named
  // directory follows the usual rules again.
  std::vector<std::string> named;
  // The root's parent rules as read before; unset reads them afresh.
  std::shared_ptr<const ParentRules> parents;
};

// The ignore rules above `root` (and its repository's), for `WalkOptions`:
// a run walks the same root many times and its parents do not change under
// it. Any thread.
std::shared_ptr<const ParentRules> read_parent_rules(const std::filesystem::path& root,
                                                     const IgnoreSettings& settings);

// Walks what lies below `root` (the root itself is not visited) depth first,
// each directory before its contents, the entries of a directory in ascending
// byte order of their names, without following symbolic links. Entries whose
// name begins with "." are skipped. `.ignore` files are obeyed everywhere;
// `.gitignore` files, the repository's `info/exclude` and the user's global
// excludes only inside a git working tree (a `.git` or `.jj` in a directory or
// one of its parents). Ignore files in the parents of `root` count too;
// deeper files win over shallower ones and `.ignore` over `.gitignore` beside
// it. Unreadable ignore files and lines that do not compile are skipped. A
// directory that cannot be read ends the walk with an error naming it and the
// OS error, as does the first error the `visitor` returns. Entries of
// `options.named` and the directories on the way to them are reached even when
// hidden or ignored. Any thread.
Status walk_ignoring(const std::filesystem::path& root, const WalkOptions& options,
                     const std::function<Status(const WalkEntry&)>& visitor);

// Whether `walk_ignoring` from `root` with `options` would leave out the entry
// at `relative` (no leading "./"), which need not exist any more: one of its
// components is hidden, or it or a directory above it is ignored, and it is
// neither named nor beneath a named directory by the rules above. The entry
// counts as a directory when one exists there. Reads the ignore files along
// the way. Any thread.
bool walk_excludes(const std::filesystem::path& root, std::string_view relative,
                   const WalkOptions& options);

// `walk_excludes` for many paths below one root, asked one after another.
// The ignore rules of a directory are read once and kept while the paths
// asked stay below it, so paths in sorted order read each directory's
// rules once: for judging a whole tree of paths at once, while the
// directories on the way do not change. One thread at a time.
class WalkExclusions {
 public:
  WalkExclusions(std::filesystem::path root, WalkOptions options);
  ~WalkExclusions();
  WalkExclusions(const WalkExclusions&) = delete;
  WalkExclusions& operator=(const WalkExclusions&) = delete;

  bool excludes(std::string_view relative);

 private:
  struct Judge;
  std::unique_ptr<Judge> judge_;
};

// Whether a walk from `root` can never reach the entry at `relative` (a
// normalised path): it is absolute, climbs out through "..", or passes
// through or ends in a symbolic link to a directory (the walk follows no
// links). Looks at the entries along the way. Any thread.
bool lies_beyond_walk(const std::filesystem::path& root, std::string_view relative);

// How `root` joined with `relative` is shown in messages: "./src/a.py" for
// the root ".".
std::string display_path(const std::filesystem::path& root, std::string_view relative);

}  // namespace vortan::platform
