#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortan {

struct JsonMember;

// A JSON value read by `parse_json`. Numbers keep their text, so that a
// 64-bit integer is never rounded through a double.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content (UTF-8) or a number as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in document order

  // The member `key` of an object; nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;
  // A number without fraction or exponent, or a string holding only such
  // digits (how 64-bit integers are often written), within [`min`, `max`].
  std::optional<std::int64_t> as_integer(std::int64_t min, std::int64_t max) const;
};

// One name and value of an object.
struct JsonMember {
  std::string name;
  JsonValue value;
};

// How much a document may hold before it is refused.
struct JsonLimits {
  std::size_t max_bytes = std::size_t{4} << 20;
  int max_depth = 32;
};

// Reads `text` as one JSON document (RFC 8259), strictly: no comments, no
// trailing commas, strings valid UTF-8 without raw control characters, no
// lone surrogates, no duplicate keys in an object, nothing after the value
// but white space. Errors name the problem and its byte offset; a document
// larger or deeper than `limits` is refused before it is read further.
Result<JsonValue> parse_json(std::string_view text, const JsonLimits& limits = {});

// `text` (UTF-8) as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

}  // namespace vortan
