#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vortan {

// The worker count of `text`: "auto" is `processors` (at least 1); anything
// else an unsigned decimal with an optional leading "+". Errors carry the
// reader's message: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
Result<std::uint64_t> parse_worker_count(std::string_view text, unsigned processors);

}  // namespace vortan
