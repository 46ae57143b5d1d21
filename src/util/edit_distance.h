#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {

// The number of characters of `text`: Unicode code points, each byte that is
// not valid UTF-8 counting as one.
std::size_t count_characters(std::string_view text);

// Edit distance between `a` and `b` counted in Unicode code points (bytes that
// are not valid UTF-8 count as one character each, distinct from any real
// character), case-sensitively.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to `word` within `max_distance` edits; on a tie the
// earlier candidate. None when every candidate is further away.
std::optional<std::string> closest_match(std::string_view word,
                                         const std::vector<std::string>& candidates,
                                         std::size_t max_distance);

}  // namespace vortan
