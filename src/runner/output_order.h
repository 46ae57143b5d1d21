#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "runner/task_result.h"

namespace vortan {

// The pieces of `out` and `err` in the order `order` says they arrived,
// each with its stream. Without an order, or one that does not account for
// every byte, all of `out` comes first, then `err`. Pure.
std::vector<std::pair<OutputStream, std::string_view>> ordered_pieces(
    std::string_view out, std::string_view err, const std::vector<OutputChunk>& order);

}  // namespace vortan
