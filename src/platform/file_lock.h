#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

// An exclusive advisory lock on a file, shared with other processes that lock
// the same file. The operating system releases it when the holder ends, so a
// lock left by a process that died is simply free again. Owned by one thread.
class FileLock {
 public:
  // Opens `path` (created if missing, with its directory) without locking it.
  // A symbolic link at `path` is never followed: it is replaced by a file.
  // The OS error when it cannot be opened.
  static Result<FileLock> open(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

  // Takes the lock if nobody holds it; true when taken.
  bool try_lock();

  // Waits until the lock is taken. The OS error when waiting fails.
  Status lock();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vortan::platform
