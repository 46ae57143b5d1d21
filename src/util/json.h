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

// Writes one JSON document, two spaces of indentation a level, members in
// the order they are written. Strings that are not valid UTF-8 have each bad
// byte replaced by U+FFFD, so the document always reads back. The caller
// pairs every `begin_*` with its `end_*` and names each member of an object
// with `key` before its value; `text` is complete once the outermost value
// has ended. Single-threaded.
class JsonWriter {
 public:
  enum class Layout { indented, compact };
  // `compact`: no white space at all and no final newline, for documents
  // that are hashed or compared byte for byte.
  explicit JsonWriter(Layout layout = Layout::indented) : compact_(layout == Layout::compact) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the current object.
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // `value` as a string, or null when it is unset.
  JsonWriter& optional_string(const std::optional<std::string>& value);

  // The document so far, ending in a newline once complete.
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  std::string out_;
  // For each open object or array: whether it holds a value yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
  bool compact_ = false;
};

}  // namespace vortan
