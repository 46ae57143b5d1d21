#include "util/json.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(Json, ReadsValuesOfEveryKind) {
  auto value = parse_json(
      R"( {"s": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "n": -12.5e+3, "i": 9223372036854775807,
           "t": true, "f": false, "z": null, "a": [1, [], {}]} )");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(value->find("s")->text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(value->find("n")->text, "-12.5e+3");
  EXPECT_EQ(value->find("i")->as_integer(0, INT64_MAX), INT64_MAX);
  EXPECT_TRUE(value->find("t")->boolean);
  EXPECT_EQ(value->find("f")->kind, JsonValue::Kind::Bool);
  EXPECT_EQ(value->find("z")->kind, JsonValue::Kind::Null);
  EXPECT_EQ(value->find("a")->items.size(), 3u);
  EXPECT_EQ(value->find("missing"), nullptr);
}

TEST(Json, RefusesMalformedDocuments) {
  const char* cases[] = {
      "",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{'a':1}",
      "{\"a\":1}x",
      "{\"a\":1,\"a\":2}",
      "01",
      "1.",
      "-",
      "1e",
      "tru",
      "\"\x01\"",
      "\"\\x\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xff\"",
      "\"abc",
      "// comment\n{}",
      "NaN",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json(text).has_value());
  }
}

TEST(Json, LimitsSizeAndDepth) {
  std::string deep = std::string(32, '[') + std::string(32, ']');
  EXPECT_TRUE(parse_json(deep).has_value());
  std::string deeper = std::string(33, '[') + std::string(33, ']');
  EXPECT_FALSE(parse_json(deeper).has_value());
  // A hostile nesting far beyond the limit fails without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(parse_json("[1, 2]", JsonLimits{.max_bytes = 5}).has_value());
}

TEST(Json, IntegersFromNumbersOrDigitStrings) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},       {"\"42\"", 42}, {"-7", -7},   {"\"-7\"", -7},
      {"1.0", {}},    {"1e3", {}},    {"\"\"", {}}, {"\"012\"", {}},
      {"\" 1\"", {}}, {"\"+1\"", {}}, {"true", {}}, {"9223372036854775808", {}},
      {"1000", {}},  // above the range asked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = parse_json(c.json);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->as_integer(-10, 999), c.want);
  }
}

TEST(Json, QuotedTextReadsBackUnchanged) {
  const std::string texts[] = {
      "", "plain", "q\"b\\s/", std::string("nul\0ctl\x1f\x7f", 9), "\t\r\n", "h\xc3\xa9llo"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto value = parse_json(json_quote(text));
    ASSERT_TRUE(value.has_value()) << json_quote(text);
    EXPECT_EQ(value->text, text);
  }
}

}  // namespace
}  // namespace vortan
