#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/watcher.h"

namespace vortan {

// Where the watch loop's file changes come from: the operating system's
// change notifications in the program, a script in tests. Used by the watch
// loop's thread only.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;

  // Watches `path` (relative paths are taken from the working directory);
  // adding a path already watched adds nothing. Errors: "Failed to watch
  // <path>" with the cause.
  virtual Status add(const std::filesystem::path& path, platform::Recursion recursion) = 0;

  // The next change or watcher error, waiting at most `timeout`; empty when
  // nothing came in time or the source is closed.
  virtual std::optional<platform::WatchMessage> receive_for(std::chrono::milliseconds timeout) = 0;

  // Whether no message will ever come again. The operating system's source
  // never closes: watching ends with the process.
  virtual bool closed() const = 0;
};

// The change source on the operating system's change notifications.
// Errors: the OS error when the notification service or its thread cannot
// be started.
Result<std::unique_ptr<ChangeSource>> make_watcher_source();

}  // namespace vortan
