#pragma once

#include <cerrno>
#include <utility>

#include "base/error.h"

namespace vortan::platform {

// Owns one open file descriptor and closes it when it goes out of scope.
// Move-only; a negative number (-1, or AT_FDCWD) is held but never closed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Hands the descriptor to the caller, who closes it from now on.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (errno kept as it was) and holds `fd`.
  void reset(int fd = -1);

  // Closes the descriptor now, for a caller that needs to know whether the
  // last writes reached the file. The OS error of the close.
  Status close();

 private:
  int fd_ = -1;
};

// Calls `call` again while it fails with EINTR (returns -1 with errno EINTR);
// the result of the last call, errno set as it left it.
template <class Call>
auto retry_on_interrupt(Call&& call) {
  auto result = call();
  while (result == -1 && errno == EINTR) {
    result = call();
  }
  return result;
}

}  // namespace vortan::platform
