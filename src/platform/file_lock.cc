#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace vortan::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    TRY(make_directories(path.parent_path()));
  }
  auto open_lock = [&] {
    return UniqueFd(retry_on_interrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); }));
  };
  UniqueFd fd = open_lock();
  struct stat info {};
  if (!fd.valid() && errno == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    // A link in the place of the lock file (committed to a repository,
    // brought back by a CI cache) is replaced, never followed: unlink
    // removes the link itself, and the lock is taken on a file of its own.
    (void)::unlink(path.c_str());
    fd = open_lock();
  }
  if (!fd.valid()) {
    return os_error(errno);
  }
  return FileLock(std::move(fd));
}

FileLock::FileLock(FileLock&& other) noexcept = default;

FileLock::~FileLock() = default;

bool FileLock::try_lock() {
  // LOCK_NB makes flock fail at once when the lock is held elsewhere.
  return retry_on_interrupt([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) == 0;
}

Status FileLock::lock() {
  if (retry_on_interrupt([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0) {
    return os_error(errno);
  }
  return ok();
}

}  // namespace vortan::platform
