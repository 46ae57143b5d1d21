/*
 * Wraps waitpid without flags; callers decode the returned status themselves with WIFEXITED and
 * the related macros.
 */
#include "testing/wait_child.h"

#include <sys/wait.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace vortan::testing {

Result<int> wait_blocking(pid_t pid) {
  int status = 0;
  if (platform::retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return os_error(errno);
  }
  return status;
}

}  // namespace vortan::testing
