#pragma once

#include <cstddef>
#include <string>

namespace vortan::platform {

// `count` bytes from the kernel's random source (getrandom), for ids that
// must not repeat across runs and machines. Falls back to a mix of the clock
// and the process id only where the kernel refuses, which a modern one
// never does once booted.
std::string random_bytes(std::size_t count);

}  // namespace vortan::platform
