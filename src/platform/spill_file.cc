/*
 * Keeps bytes in a nameless temporary file, tracked by a descriptor and a byte count. `append`
 * writes at `size_` and advances it; `read_in_pieces` runs from zero up to `size_`. Both use
 * positioned calls, so the descriptor's own offset plays no part and appending can go on after a
 * read.
 */
#include "platform/spill_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/files.h"

namespace vortan::platform {

namespace {

std::filesystem::path temporary_directory() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

Result<SpillFile> SpillFile::create() {
  std::filesystem::path dir = temporary_directory();
#ifdef O_TMPFILE
  // Any failure here, not just missing support, falls through to the named file.
  UniqueFd anonymous(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (anonymous.valid()) {
    return SpillFile(std::move(anonymous));
  }
#endif
  // File systems without anonymous files: a named one, unlinked at once.
  std::string name = (dir / "vortan-output-XXXXXX").string();
  // mkostemp fills in the X's inside `name` itself, which the unlink then needs.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return os_error(errno);
  }
  ::unlink(name.c_str());
  return SpillFile(std::move(fd));
}

// The moved-from object drops to size 0 to match its empty descriptor.
SpillFile::SpillFile(SpillFile&& other) noexcept
    : fd_(std::move(other.fd_)), size_(std::exchange(other.size_, 0)) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SpillFile::~SpillFile() = default;

Status SpillFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_on_interrupt(
        [&] { return ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_)); });
    if (n < 0) {
      return os_error(errno);
    }
    // Writes may be partial: if 4 of 10 bytes go out, the next call writes 6 at the advanced
    // offset.
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status SpillFile::read_in_pieces(std::vector<char>& buffer,
                                 const std::function<void(std::string_view)>& sink) const {
  std::uint64_t offset = 0;
  while (offset < size_) {
    // With 10 bytes and a buffer of 4, the pieces are 4, 4 and 2. The buffer must not be empty.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    ssize_t n = retry_on_interrupt(
        [&] { return ::pread(fd_.get(), buffer.data(), want, static_cast<off_t>(offset)); });
    if (n < 0) {
      return os_error(errno);
    }
    if (n == 0) {
      return os_error(EIO);  // the file was cut short underneath
    }
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

}  // namespace vortan::platform
