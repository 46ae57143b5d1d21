#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace vortan {

// How an integer in a file format is spelled.
struct IntegerSyntax {
  int base = 10;
  // Whether "007" counts; JSON allows a lone "0" but no zero before others.
  bool leading_zeros = true;
};

// Reads the integer at the start of `text` and removes it from `text`: at
// least one digit in `syntax.base`, after a "-" only for a signed `Number`
// (never a "+" or white space). Nullopt, `text` left as it was, when no
// digits stand there, when the value does not fit `Number`, or for a leading
// zero `syntax` refuses.
template <std::integral Number>
std::optional<Number> take_integer(std::string_view& text, IntegerSyntax syntax = {}) {
  Number value{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, value, syntax.base);
  if (error != std::errc()) {
    return std::nullopt;
  }
  std::string_view magnitude(first, static_cast<std::size_t>(end - first));
  if (magnitude.starts_with('-')) {
    magnitude.remove_prefix(1);
  }
  if (!syntax.leading_zeros && magnitude.size() > 1 && magnitude.front() == '0') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - first));
  return value;
}

// The integer that `text` spells whole, as `take_integer` reads it; nullopt
// also when anything follows it.
template <std::integral Number>
std::optional<Number> parse_integer(std::string_view text, IntegerSyntax syntax = {}) {
  auto value = take_integer<Number>(text, syntax);
  if (!value || !text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace vortan
