#pragma once

#include <time.h>

#include <cstdint>

namespace vortan::platform {

// A file time as nanoseconds since the epoch: the one form every metadata
// comparison uses.
inline std::int64_t to_ns(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace vortan::platform
