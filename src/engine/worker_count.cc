#include "engine/worker_count.h"

#include <algorithm>
#include <limits>

namespace vortan {

Result<std::uint64_t> parse_worker_count(std::string_view text, unsigned processors) {
  if (text == "auto") {
    return std::uint64_t{processors == 0 ? 1u : processors};
  }
  if (text.empty()) {
    return make_error("cannot parse integer from empty string");
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) {
      return make_error("invalid digit found in string");
    }
  }
  // Left to right, a bad character is reported before an overflow that would
  // only come after it, and an overflow before a bad character after it.
  constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return make_error("invalid digit found in string");
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (k_max - digit) / 10) {
      return make_error("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// Descriptors the program keeps for itself (standard streams, the watcher,
// the guardian's socket, configuration and cache files being read) and those
// one running command needs at most: three pipes while it starts (output,
// errors, and the one that tells a failed exec), then its two read ends with
// the registry's copies and the child's handle, and two more while what it
// left behind is looked for in /proc.
constexpr std::uint64_t k_reserved_descriptors = 32;
constexpr std::uint64_t k_descriptors_per_worker = 8;

}  // namespace

std::uint64_t workers_within_descriptors(std::uint64_t workers,
                                         std::optional<std::uint64_t> limit) {
  if (!limit) {
    return workers;
  }
  std::uint64_t usable = *limit > k_reserved_descriptors ? *limit - k_reserved_descriptors : 0;
  return std::max<std::uint64_t>(1, std::min(workers, usable / k_descriptors_per_worker));
}

}  // namespace vortan
