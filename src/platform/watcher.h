#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace vortan::platform {

// What happened to a watched path. A rename counts as a modification of both
// the old and the new name; attribute changes count as modifications too.
// `Overflow`: the event queue overflowed and changes were lost; the watched
// paths have been walked again (directories created meanwhile are watched),
// and anything may have changed.
enum class ChangeKind { Create, Modify, Remove, Other, Overflow };

// One change; `paths` are absolute and lexically normal.
struct WatchEvent {
  ChangeKind kind = ChangeKind::Other;
  std::vector<std::filesystem::path> paths;
};

// Something the watcher could not do while running (for example the event
// queue overflowed and changes were lost); `message` is shown to the user.
struct WatchError {
  std::string message;
};

using WatchMessage = std::variant<WatchEvent, WatchError>;

// Whether a watch also covers everything below a directory, including
// directories created later.
enum class Recursion { Recursive, NonRecursive };

// Watches files and directories on the operating system's change
// notifications and sends every change, or error, to a channel from a thread
// of its own. Watches are never duplicated: adding a path that is already
// watched adds nothing. A watched file that is replaced (as editors do when
// they save through a rename) stays watched, and so does a path given to
// `add` that is deleted and created again while its parent directory is
// watched.
//
// `add` may be called from any one thread while the watcher thread runs; the
// destructor stops and joins the watcher thread.
class Watcher {
 public:
  // Starts a watcher whose messages go to `channel`, which must outlive it.
  // Errors: the OS error when the notification service or the thread cannot
  // be started.
  static Result<std::unique_ptr<Watcher>> create(Channel<WatchMessage>& channel);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `path` (relative paths are taken from the working directory;
  // a symbolic link given here is followed). A directory watched recursively
  // brings every directory below it. Errors: "Failed to watch <path>" with
  // the OS error when `path` itself cannot be watched. Directories below it
  // that cannot be watched are reported on the channel instead.
  Status add(const std::filesystem::path& path, Recursion recursion);

  // The number of distinct watched files and directories.
  std::size_t watch_count() const;

 private:
  struct Impl;
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vortan::platform
