#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

// A file being written at a path where nothing stood: it exists from
// `create` on, and is removed again unless `finish` succeeds, so a download
// that fails half-way leaves nothing behind. Owned by one thread at a time.
class NewFile {
 public:
  // Creates `path`, which must not exist yet, with permissions `mode` (not
  // subject to the umask). The OS error (EEXIST when something is there).
  static Result<NewFile> create(const std::filesystem::path& path, unsigned mode = 0600);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Removes the file unless `finish` succeeded.
  ~NewFile();

  // Appends `bytes`; the OS error of a write that fails (a full disk).
  Status append(std::string_view bytes);

  // Closes the file and keeps it. The OS error of the close (a delayed write
  // error), after which the file is removed.
  Status finish();

 private:
  NewFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// Places files below a root directory so that nothing outside it can be
// reached: every directory on the way is created with `mkdirat` or entered
// with `openat` (O_DIRECTORY | O_NOFOLLOW) from the root, so a component
// that is a symbolic link, or not a directory, stops the way with an error.
// Paths are "/"-separated, relative, without empty, "." or ".." components.
// Remembers the directories it created, to remove them again. One thread.
class ContainedTree {
 public:
  // The root; its error when it cannot be opened as a directory.
  static Result<ContainedTree> open(const std::filesystem::path& root);

  ContainedTree(ContainedTree&& other) noexcept;
  ContainedTree& operator=(ContainedTree&&) = delete;
  ContainedTree(const ContainedTree&) = delete;
  ContainedTree& operator=(const ContainedTree&) = delete;
  ~ContainedTree();

  // The metadata of what stands at `relative`, the entry itself not
  // followed (a link is described as a link); nothing when nothing is
  // there. An error when a parent is a link or not a directory, or cannot
  // be read.
  Result<std::optional<FileStat>> examine(std::string_view relative);

  // Creates the missing parent directories of `relative`. The error names
  // the component that is a link or not a directory.
  Status make_parents(std::string_view relative);

  // Moves the file `staged` (on the same file system) to `relative`, whose
  // parents exist, but only while what stands there is still what `expected`
  // describes, looked at again at the moment of the move: nothing (the move
  // then never replaces an entry that appeared since, by
  // renameat2(RENAME_NOREPLACE), or a link and an unlink where the file
  // system lacks it), or the file of that device, inode, size, mode and
  // times, which is replaced, never followed. False, with nothing changed,
  // when something else stands there; the error of a move that failed.
  Result<bool> move_into(const std::filesystem::path& staged, std::string_view relative,
                         const std::optional<FileStat>& expected);

  // Removes the file at `relative` while it is still the file `moved`
  // describes (its device and inode: a move changes neither), as when a
  // restore takes back what it moved in. Nothing happens otherwise.
  void remove_if_still(std::string_view relative, const FileStat& moved);

  // The parent directory last reached is kept open for the paths after it
  // in the same directory, so that a tree in path order enters each
  // directory once; this closes it, so that the next path reaches its parent
  // from the root again (as after a pause in which the tree may have
  // changed).
  void forget_open_directory();

  // Removes the directories `make_parents` created that are empty, deepest
  // first, each reached as `make_parents` reached it.
  void remove_created_directories();

 private:
  ContainedTree(std::filesystem::path root, UniqueFd fd)
      : root_(std::move(root)), fd_(std::move(fd)) {}
  // The parent directory of `relative`, opened; `create` makes missing ones.
  Result<UniqueFd> open_parent(std::string_view relative, bool create, std::string& name);
  // `open_parent`, kept open for the next path in the same directory.
  Result<int> parent_of(std::string_view relative, bool create, std::string& name);

  std::filesystem::path root_;
  UniqueFd fd_;
  std::vector<std::string> created_;
  UniqueFd open_;  // the parent `parent_of` reached last, at `open_path_`
  std::string open_path_;
};

// The bytes that an unprivileged user may still write on the file system
// holding `path`. The OS error.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// A name for a file this process stages in a shared directory: the process
// ID, "-", then a number unique within the process.
std::string staging_name();

// Removes the files in the directory `relative` below `root` that
// `staging_name` named for processes that no longer exist (a run killed
// during a download). The directory is opened as `open_directory_below`
// does and listed and emptied through that descriptor, so that a link in
// its place (or in the place of a directory above it) is never followed.
// Errors are ignored.
void remove_abandoned_staging(const std::filesystem::path& root, std::string_view relative);

}  // namespace vortan::platform
