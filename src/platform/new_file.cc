#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace vortan::platform {

Result<NewFile> NewFile::create(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return wrap(os_error(errno), "Failed to create file: " + path.string());
  }
  // The umask would narrow `mode`; the caller asked for these bits.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return wrap(os_error(error), "Failed to create file: " + path.string());
  }
  return NewFile(path, fd);
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      kept_(std::exchange(other.kept_, true)) {}

NewFile::~NewFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!kept_) {
    ::unlink(path_.c_str());
  }
}

Status NewFile::append(std::string_view bytes) {
  if (fd_ < 0) {
    return os_error(EBADF);
  }
  Status written = write_all(fd_, bytes);
  if (!written) {
    return wrap(std::move(written).error(), "Failed to write file: " + path_.string());
  }
  return ok();
}

Status NewFile::finish() {
  if (fd_ < 0) {
    return os_error(EBADF);
  }
  int result = ::close(std::exchange(fd_, -1));
  if (result != 0 && errno != EINTR) {
    return wrap(os_error(errno), "Failed to write file: " + path_.string());
  }
  kept_ = true;
  return ok();
}

}  // namespace vortan::platform
