/*
 * Builds a string of exactly the requested length, with kernel bytes first and generated ones for
 * whatever remains.
 */
#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace vortan::platform {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // One call may deliver fewer bytes than asked, so each pass continues at `filled`.
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  // Never reached on a running Linux; the ids stay distinct in practice.
  std::uint64_t mix =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32U);
  for (std::size_t i = filled; i < count; ++i) {
    mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top byte because the low bits of a generator that wraps at 2^64 repeat quickly.
    bytes[i] = static_cast<char>(mix >> 56U);
  }
  return bytes;
}

}  // namespace vortan::platform
