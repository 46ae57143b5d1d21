#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace vortan::testing {

// Blocks until the child `pid` ends and reaps it; the raw wait status, or
// the OS error.
Result<int> wait_blocking(pid_t pid);

}  // namespace vortan::testing
