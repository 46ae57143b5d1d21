/*
 * Turns JSON text into a tree of JsonValue and writes JSON text back out. Reading is recursive
 * descent over a single cursor: `parse_json` checks the size, then Reader walks the text once and
 * the first error ends the whole read. Writing appends to one string, where a stack with one flag
 * per open container decides commas, line breaks and indentation. Both directions treat strings as
 * UTF-8, which the reader verifies and the writer enforces by replacing bad bytes before quoting.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "util/parse_integer.h"
#include "util/utf8.h"

namespace vortan {

// Scans the members in order, so a lookup costs time linear in their number. The pointer refers
// into `members` and is invalidated when that vector is changed or destroyed.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::Object) {
    return nullptr;
  }
  for (const auto& [name, value] : members) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

// Works on the stored text, never on a double. A number such as "1.0" or "1e3" gives nullopt even
// though its value is whole, because the integer parser must consume the entire text.
std::optional<std::int64_t> JsonValue::as_integer(std::int64_t min, std::int64_t max) const {
  if (kind != Kind::Number && kind != Kind::String) {
    return std::nullopt;
  }
  // A string must hold what a number would: an optional minus, then digits
  // without a leading zero.
  auto value = parse_integer<std::int64_t>(text, {.leading_zeros = false});
  if (!value || *value < min || *value > max) {
    return std::nullopt;
  }
  return value;
}

namespace {

// `pos_` is shared by the whole descent: a reader for a string, object or array starts with it on
// the opening character and leaves it just past the closing one. It never exceeds the text's size,
// which `take` and `read_hex4` rely on. The limits are held by reference and must outlive the
// Reader.
class Reader {
 public:
  Reader(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

  Result<JsonValue> document() {
    skip_space();
    TRY_ASSIGN(JsonValue value, read_value(0));
    skip_space();
    if (pos_ != text_.size()) {
      return failure("unexpected text after the value");
    }
    return value;
  }

 private:
  // Reports where the cursor stands at the moment of failure, which can be past the culprit: a
  // duplicate name is reported just after the object's closing brace.
  Error failure(std::string_view what) const {
    return make_error(fmt::format("Invalid JSON at byte {}: {}", pos_, what));
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Consumes `word` only on a full match and otherwise leaves the cursor alone, so callers can try
  // alternatives in turn. At the end of the text the substring is empty and nothing matches.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  Result<JsonValue> read_value(int depth) {
    if (pos_ >= text_.size()) {
      return failure("unexpected end of input");
    }
    JsonValue value;
    char c = text_[pos_];
    if (c == '{' || c == '[') {
      // Checked before recursing, which bounds the stack use. The outermost value has depth 0, so
      // with a limit of 32 the 32nd nested bracket is read at depth 31 and the 33rd is refused.
      if (depth >= limits_.max_depth) {
        return failure("nested too deeply");
      }
      return c == '{' ? read_object(depth + 1) : read_array(depth + 1);
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::String;
      TRY_ASSIGN(value.text, read_string());
      return value;
    }
    if (take("true") || take("false")) {
      value.kind = JsonValue::Kind::Bool;
      // `c` was read before `take` moved the cursor, so it still holds the first letter of the
      // word.
      value.boolean = c == 't';
      return value;
    }
    if (take("null")) {
      // A fresh JsonValue already has kind Null.
      return value;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      value.kind = JsonValue::Kind::Number;
      TRY_ASSIGN(value.text, read_number());
      return value;
    }
    return failure("expected a value");
  }

  Result<JsonValue> read_object(int depth) {
    JsonValue value;
    value.kind = JsonValue::Kind::Object;
    ++pos_;
    skip_space();
    if (take("}")) {
      return value;
    }
    while (true) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        return failure("expected a member name");
      }
      TRY_ASSIGN(std::string name, read_string());
      skip_space();
      if (!take(":")) {
        return failure("expected ':'");
      }
      skip_space();
      TRY_ASSIGN(JsonValue member, read_value(depth));
      value.members.push_back(JsonMember{std::move(name), std::move(member)});
      skip_space();
      if (take("}")) {
        break;
      }
      if (!take(",")) {
        return failure("expected ',' or '}'");
      }
    }
    std::vector<std::string_view> names;
    names.reserve(value.members.size());
    for (const auto& member : value.members) {
      names.emplace_back(member.name);
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
      return failure("duplicate member name");
    }
    return value;
  }

  Result<JsonValue> read_array(int depth) {
    JsonValue value;
    value.kind = JsonValue::Kind::Array;
    ++pos_;
    skip_space();
    if (take("]")) {
      return value;
    }
    while (true) {
      skip_space();
      TRY_ASSIGN(JsonValue item, read_value(depth));
      value.items.push_back(std::move(item));
      skip_space();
      if (take("]")) {
        return value;
      }
      if (!take(",")) {
        return failure("expected ',' or ']'");
      }
    }
  }

  // Checks the grammar and keeps the spelling; no conversion happens here. For "01" it stops after
  // the "0", and the caller then refuses the "1" as unexpected text.
  Result<std::string> read_number() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t first = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ - first;
    };
    take("-");
    if (take("0")) {
      // No leading zeros: "0" stands alone.
    } else if (digits() == 0) {
      return failure("expected a digit");
    }
    if (take(".") && digits() == 0) {
      return failure("expected a digit after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!take("+")) {
        take("-");
      }
      if (digits() == 0) {
        return failure("expected an exponent");
      }
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  Result<unsigned> read_hex4() {
    // The subtraction cannot wrap, since the cursor is at most the text's size.
    if (text_.size() - pos_ < 4) {
      return failure("short \\u escape");
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      // Makes room for four more bits per digit: "00e9" ends as 0xE9.
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return failure("bad \\u escape");
      }
    }
    return value;
  }

  // Encodes one code point in one to four bytes, for example 0xE9 as C3 A9. The caller has already
  // refused or combined surrogates, so none arrives here.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  Result<std::string> read_string() {
    ++pos_;
    std::string out;
    // Start of the plain bytes not yet copied. They are appended in one piece when an escape or
    // the closing quote ends the run, rather than byte by byte.
    std::size_t run_start = pos_;
    while (true) {
      if (pos_ >= text_.size()) {
        return failure("unterminated string");
      }
      // Unsigned, because with a signed char the bytes of non-ASCII characters would be negative
      // and fail the control character test below.
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        break;
      }
      if (c < 0x20) {
        return failure("control character in a string");
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      if (pos_ >= text_.size()) {
        return failure("unterminated string");
      }
      char escape = text_[pos_++];
      switch (escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          TRY_ASSIGN(unsigned code, read_hex4());
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below, so one met here has no partner.
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return failure("lone low surrogate");
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!take("\\u")) {
              return failure("lone high surrogate");
            }
            TRY_ASSIGN(unsigned low, read_hex4());
            if (low < 0xDC00 || low > 0xDFFF) {
              return failure("lone high surrogate");
            }
            // Each half carries ten bits above an offset of 0x10000: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return failure("unknown escape");
      }
      // The next run begins after the escape, so its raw spelling is not copied as well.
      run_start = pos_;
    }
    out.append(text_.substr(run_start, pos_ - run_start));
    ++pos_;
    // Raw bytes from 0x80 up were copied unchecked, so the finished string is validated as a
    // whole.
    if (!is_valid_utf8(out)) {
      return failure("string is not valid UTF-8");
    }
    return out;
  }

  std::string_view text_;
  const JsonLimits& limits_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return make_error(fmt::format("JSON document larger than {} bytes", limits.max_bytes));
  }
  return Reader(text, limits).document();
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void JsonWriter::new_line() {
  if (compact_) {
    return;
  }
  out_.push_back('\n');
  out_.append(filled_.size() * 2, ' ');
}

// Places the separator for a key, a value or an opening bracket. A value right after its key needs
// none and only clears the flag. Otherwise a comma is written if the container already holds
// something, and the container is marked as filled.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) {
      out_.push_back(',');
    }
    filled_.back() = true;
    new_line();
  }
}

// The separator belongs to the enclosing container, so it must be written before the new level is
// pushed.
void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  filled_.push_back(false);
}

// Pops the level before breaking the line, so that the bracket lines up with the parent's
// indentation. An empty container gets no line break and stays as "{}" or "[]".
void JsonWriter::close(char bracket) {
  const bool filled = !filled_.empty() && filled_.back();
  if (!filled_.empty()) {
    filled_.pop_back();
  }
  if (filled) {
    new_line();
  }
  out_.push_back(bracket);
  if (filled_.empty() && !compact_) {
    out_.push_back('\n');
  }
}

JsonWriter& JsonWriter::begin_object() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

// Takes the comma and line break for the whole member, then sets the flag so that the value
// follows on the same line.
JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  out_ += json_quote(lossy_utf8(name));
  out_ += compact_ ? ":" : ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  out_ += json_quote(lossy_utf8(value));
  if (filled_.empty()) {
    out_.push_back('\n');
  }
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  if (filled_.empty()) {
    out_.push_back('\n');
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  if (filled_.empty()) {
    out_.push_back('\n');
  }
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  if (filled_.empty()) {
    out_.push_back('\n');
  }
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

}  // namespace vortan
