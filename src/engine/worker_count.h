#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vortan {

// The worker count of `text`: "auto" is `processors` (at least 1); anything
// else an unsigned decimal with an optional leading "+". Errors carry the
// reader's message: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
Result<std::uint64_t> parse_worker_count(std::string_view text, unsigned processors);

// `workers` lowered so that every worker can hold a running command's
// descriptors (its output pipes while it starts, and the child's handle)
// within the process's descriptor `limit`, keeping a reserve for the
// program itself; at least 1. Unchanged when the limit is unknown.
std::uint64_t workers_within_descriptors(std::uint64_t workers, std::optional<std::uint64_t> limit);

}  // namespace vortan
