/*
 * Hands a test's wait for its child to the platform layer.
 */
#include "testing/wait_child.h"

#include "platform/process.h"

namespace vortan::testing {

Result<int> wait_blocking(pid_t pid) { return platform::wait_for_end(pid); }

}  // namespace vortan::testing
