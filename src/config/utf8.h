#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vortan {

// The byte offset of the first byte of `text` that does not begin a
// well-formed UTF-8 sequence (overlong forms, surrogates and code points
// above U+10FFFF are malformed), or nullopt when all of `text` is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// `text` with every maximal malformed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace vortan
