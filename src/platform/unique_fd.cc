#include "platform/unique_fd.h"

#include <unistd.h>

namespace vortan::platform {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0) {
    int saved = errno;
    ::close(old);
    errno = saved;
  }
}

Status UniqueFd::close() {
  int old = release();
  // After a failed close, the descriptor is gone all the same (even on EINTR
  // on Linux), so it is never closed twice.
  if (old >= 0 && ::close(old) != 0 && errno != EINTR) {
    return os_error(errno);
  }
  return ok();
}

}  // namespace vortan::platform
