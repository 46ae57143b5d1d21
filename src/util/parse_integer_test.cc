/*
 * Runs the integer parser over a table of spellings, reading the same text as signed and as
 * unsigned 64-bit, because sign and range make the two differ. A second test covers the prefix
 * form, which consumes what it reads and must leave its input untouched on failure.
 */
#include "util/parse_integer.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(ParseInteger, ReadsWhatEachFormatAllows) {
  struct Case {
    const char* name;
    std::string text;
    IntegerSyntax syntax;
    std::optional<std::int64_t> want_signed;
    std::optional<std::uint64_t> want_unsigned;
  };
  const std::optional<std::int64_t> no_signed;
  const std::optional<std::uint64_t> no_unsigned;
  // The leading zero rule looks at the digits after the sign: "-0" has the single digit "0" and is
  // accepted, while "-07" is refused. "755" in base 8 is compared with the C++ octal literal 0755,
  // which is 493.
  const Case cases[] = {
      {"plain", "42", {}, 42, 42u},
      {"zero", "0", {.leading_zeros = false}, 0, 0u},
      {"negative only when signed", "-7", {}, -7, no_unsigned},
      {"negative zero", "-0", {.leading_zeros = false}, 0, no_unsigned},
      {"no plus sign", "+7", {}, no_signed, no_unsigned},
      {"empty", "", {}, no_signed, no_unsigned},
      {"sign alone", "-", {}, no_signed, no_unsigned},
      {"no white space", " 7", {}, no_signed, no_unsigned},
      {"trailing text", "7x", {}, no_signed, no_unsigned},
      {"leading zeros where the format allows them", "007", {}, 7, 7u},
      {"leading zeros refused", "007", {.leading_zeros = false}, no_signed, no_unsigned},
      {"negative leading zero refused", "-07", {.leading_zeros = false}, no_signed, no_unsigned},
      {"largest", "9223372036854775807", {}, INT64_MAX, 9223372036854775807u},
      {"smallest", "-9223372036854775808", {}, INT64_MIN, no_unsigned},
      {"signed overflow", "9223372036854775808", {}, no_signed, 9223372036854775808u},
      {"unsigned overflow", "18446744073709551616", {}, no_signed, no_unsigned},
      {"octal", "755", {.base = 8}, 0755, 0755u},
      {"not octal", "8", {.base = 8}, no_signed, no_unsigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_integer<std::int64_t>(c.text, c.syntax), c.want_signed);
    EXPECT_EQ(parse_integer<std::uint64_t>(c.text, c.syntax), c.want_unsigned);
  }
}

TEST(ParseInteger, TakeReadsAPrefixAndLeavesTheTextAloneOnFailure) {
  std::string_view text = "123 rest";
  EXPECT_EQ(take_integer<std::uint32_t>(text), 123u);
  EXPECT_EQ(text, " rest");
  // The remaining text starts with a space, which is not skipped, so the second read finds no
  // digits.
  EXPECT_EQ(take_integer<std::uint32_t>(text), std::nullopt);
  EXPECT_EQ(text, " rest");

  // One above the largest 32-bit unsigned value, 4294967295.
  std::string_view too_big = "4294967296,";
  EXPECT_EQ(take_integer<std::uint32_t>(too_big), std::nullopt);
  EXPECT_EQ(too_big, "4294967296,");
}

}  // namespace
}  // namespace vortan
