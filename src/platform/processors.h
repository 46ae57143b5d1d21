#pragma once

namespace vortan::platform {

// The processors this process may run on (its CPU affinity), at least 1.
// Any thread.
unsigned usable_processors();

}  // namespace vortan::platform
