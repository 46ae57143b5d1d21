/*
 * Checks the JSON reader and writer separately and against each other. Reader tests cover
 * decoding, refusal of malformed text, the size and depth limits, and integer conversion. The
 * quoting and writer tests feed their output back through `parse_json` and compare values, so they
 * mostly leave the exact layout open. A mistake shared by both sides could pass those round trips,
 * which makes the literal expectations in the reader tests matter.
 */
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
  // INT64_MAX has no exact double, so this would fail if numbers passed through floating point.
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
  // 32 is the default `max_depth`, so this pair tests the last accepted depth and the first
  // refused one.
  std::string deep = std::string(32, '[') + std::string(32, ']');
  EXPECT_TRUE(parse_json(deep).has_value());
  std::string deeper = std::string(33, '[') + std::string(33, ']');
  EXPECT_FALSE(parse_json(deeper).has_value());
  // A hostile nesting far beyond the limit fails without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).has_value());
  // The text is six bytes long, one more than allowed.
  EXPECT_FALSE(parse_json("[1, 2]", JsonLimits{.max_bytes = 5}).has_value());
}

TEST(Json, IntegersFromNumbersOrDigitStrings) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  // An empty `{}` as the wanted value means nullopt. Every row is well-formed JSON, so a refusal
  // comes from `as_integer`; "9223372036854775808" parses as a number but is one too large for 64
  // signed bits.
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
  // The explicit length 9 keeps the bytes after the embedded NUL, where a plain literal would end.
  const std::string texts[] = {
      "", "plain", "q\"b\\s/", std::string("nul\0ctl\x1f\x7f", 9), "\t\r\n", "h\xc3\xa9llo"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto value = parse_json(json_quote(text));
    ASSERT_TRUE(value.has_value()) << json_quote(text);
    EXPECT_EQ(value->text, text);
  }
}

// A document written with every kind of value reads back with the same
// values, members in the order written.
TEST(JsonWriter, WritesDocumentsThatReadBack) {
  JsonWriter writer;
  writer.begin_object()
      .key("name")
      .string("build")
      .key("code")
      .integer(-3)
      .key("big")
      .integer(INT64_MAX)
      .key("ok")
      .boolean(true)
      .key("none")
      .null()
      .key("unset")
      .optional_string(std::nullopt)
      .key("list")
      .begin_array()
      .string("a")
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("z-first")
      .boolean(false)
      .end_object();
  auto value = parse_json(writer.text());
  ASSERT_TRUE(value.has_value()) << writer.text();
  EXPECT_EQ(value->find("name")->text, "build");
  EXPECT_EQ(value->find("code")->as_integer(INT64_MIN, INT64_MAX), -3);
  EXPECT_EQ(value->find("big")->as_integer(0, INT64_MAX), INT64_MAX);
  EXPECT_TRUE(value->find("ok")->boolean);
  EXPECT_EQ(value->find("none")->kind, JsonValue::Kind::Null);
  EXPECT_EQ(value->find("unset")->kind, JsonValue::Kind::Null);
  ASSERT_EQ(value->find("list")->items.size(), 3u);
  EXPECT_EQ(value->find("list")->items[1].kind, JsonValue::Kind::Object);
  std::vector<std::string> order;
  for (const auto& member : value->members) {
    order.push_back(member.name);
  }
  // "z-first" is written last and must stay last; "code" after "name" also rules out sorting by
  // name.
  EXPECT_EQ(order, (std::vector<std::string>{"name", "code", "big", "ok", "none", "unset", "list",
                                             "z-first"}));
  EXPECT_TRUE(writer.text().ends_with("}\n"));
}

TEST(JsonWriter, StringsReadBackOrBecomeValidUtf8) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The invalid input is split into two literals because "\xffb" would be read as one longer hex
  // escape. Its 0xff and the truncated 0xc3 each become EF BF BD, the encoding of U+FFFD.
  const Case cases[] = {
      {"quotes and backslashes", "say \"hi\" \\ /", "say \"hi\" \\ /"},
      {"control characters", std::string("nul\0bell\x07\x1f\x7f\n\t", 13),
       std::string("nul\0bell\x07\x1f\x7f\n\t", 13)},
      {"non-ASCII", "caf\xc3\xa9 \xe2\x86\xb3 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x86\xb3 \xf0\x9f\x98\x80"},
      {"invalid UTF-8",
       "a\xff"
       "b\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter writer;
    // The same input serves as key and value, since both are cleaned and quoted.
    writer.begin_object().key(c.input).string(c.input).end_object();
    auto value = parse_json(writer.text());
    ASSERT_TRUE(value.has_value()) << writer.text();
    ASSERT_EQ(value->members.size(), 1u);
    EXPECT_EQ(value->members[0].name, c.want);
    EXPECT_EQ(value->members[0].value.text, c.want);
  }
}

}  // namespace
}  // namespace vortan
