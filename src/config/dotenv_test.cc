/*
 * Tests the .env parser on strings, and the lookup and loading on temporary directories. Two
 * tables cover accepted and rejected text, and a seeded random test checks what holds for entries
 * parsed from arbitrary bytes. The loading tests change the real process environment, so they put
 * the variables they use into a known state before calling load_dotenv.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesTheUsualSyntax) {
  struct Case {
    const char* name;
    std::string text;
    Entries want;
  };
  // In the double-quote row the unknown escape \w keeps its backslash, while the one before $ is
  // dropped. In the inline comment row A ends before the # because a blank precedes it, and x#y
  // stays whole.
  const Case cases[] = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"comments and blank lines", "# top\n\n  # indented\nA=1\n\n", {{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"a key named export", "export=1\n", {{"export", "1"}}},
      {"unquoted values are trimmed", "A =  spaced value  \t\n", {{"A", "spaced value"}}},
      {"inline comment after blank", "A=1 # note\nB=x#y\n", {{"A", "1"}, {"B", "x#y"}}},
      {"empty values", "A=\nB= # only a comment\n", {{"A", ""}, {"B", ""}}},
      {"single quotes are literal",
       "A='x \\n $B # not a comment'\n",
       {{"A", "x \\n $B # not a comment"}}},
      {"double-quote escapes",
       "A=\"l1\\nl2 \\\"q\\\" \\\\ \\$ \\w\"\n",
       {{"A", "l1\nl2 \"q\" \\ $ \\w"}}},
      {"comment after a quoted value", "A=\"x\"  # c\nB='y'\n", {{"A", "x"}, {"B", "y"}}},
      {"quoted values span lines",
       "A=\"one\ntwo\"\nB='3\n4'\nC=5\n",
       {{"A", "one\ntwo"}, {"B", "3\n4"}, {"C", "5"}}},
      {"CRLF line ends", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
      {"no final line break", "A=1", {{"A", "1"}}},
      {"dots and digits in keys", "a.b_2=x\n", {{"a.b_2", "x"}}},
      {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"equals inside the value",
       "URL=postgres://u:p@h/db?x=1\n",
       {{"URL", "postgres://u:p@h/db?x=1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DotenvParse parsed = parse_dotenv(c.text);
    EXPECT_FALSE(parsed.error) << parsed.error->message;
    EXPECT_EQ(parsed.entries, c.want);
  }
}

TEST(Dotenv, StopsAtTheFirstMalformedLine) {
  struct Case {
    const char* name;
    std::string text;
    Entries kept;
    std::size_t line;
  };
  const Case cases[] = {
      {"missing =", "A=1\nJUSTAWORD\nB=2\n", {{"A", "1"}}, 2},
      {"key starting with a digit", "1A=x\n", {}, 1},
      {"space inside the key", "MY KEY=x\n", {}, 1},
      {"unterminated double quote", "A=1\n\nB=\"open\nC=3\n", {{"A", "1"}}, 3},
      {"unterminated single quote", "A='open", {}, 1},
      {"text after the closing quote", "A=\"x\"y\n", {}, 1},
      {"line numbers count lines inside quotes", "A=\"x\ny\"\nB\n", {{"A", "x\ny"}}, 3},
      {"NUL inside a value", std::string("A=x\0y\n", 6), {}, 1},
      {"export without a name", "export \n", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DotenvParse parsed = parse_dotenv(c.text);
    EXPECT_EQ(parsed.entries, c.kept);
    // Fatal on failure, because the next check dereferences the error.
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, c.line);
  }
}

TEST(Dotenv, SurvivesArbitraryBytes) {
  // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 random(20240601);
  // The length is given because the literal contains a NUL: 16 single bytes plus the 6 of export.
  // The literal is split because the e would otherwise be read as another hex digit of \xc3.
  const std::string alphabet(
      "AZ_=#'\"\\ \t\r\nx\0\xff\xc3"
      "export",
      22);
  // Even rounds draw mostly from characters the syntax gives a meaning, to get past the first
  // checks; odd rounds use any byte value. Lengths run from 0 to 63.
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::size_t length = random() % 64;
    for (std::size_t i = 0; i < length; ++i) {
      text +=
          round % 2 == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
    }
    DotenvParse parsed = parse_dotenv(text);
    // A name needs a valid first character and a value with a NUL is refused, so both checks hold
    // whatever the input.
    for (const auto& [key, value] : parsed.entries) {
      ASSERT_FALSE(key.empty());
      ASSERT_EQ(value.find('\0'), std::string::npos);
    }
  }
}

TEST(Dotenv, FindsTheNearestRegularFileUpToTheStop) {
  testing::TempDir dir({{".env", "X=0\n"}, {"a/.env", "X=1\n"}, {"a/b/.env/", ""}, {"a/b/c/", ""}});
  // A directory named .env is passed over on the way up.
  EXPECT_EQ(find_dotenv(dir / "a/b/c", dir / "a"), dir / "a/.env");
  EXPECT_EQ(find_dotenv(dir / "a", dir / "a"), dir / "a/.env");
  // Nothing above the stop is read, even when nothing is found below it.
  EXPECT_EQ(find_dotenv(dir / "a/b/c", dir / "a/b"), std::nullopt);
}

TEST(Dotenv, LoadKeepsExistingVariablesAndLinesBeforeAnError) {
  ::setenv("VORTAN_DOTENV_TEST_KEPT", "from-environment", 1);
  ::unsetenv("VORTAN_DOTENV_TEST_NEW");
  ::unsetenv("VORTAN_DOTENV_TEST_AFTER");
  testing::TempDir dir;
  dir.write(".env",
            "VORTAN_DOTENV_TEST_KEPT=from-file\n"
            "VORTAN_DOTENV_TEST_NEW='new value'\n"
            "oops\n"
            "VORTAN_DOTENV_TEST_AFTER=never\n");
  auto loaded = load_dotenv(dir.path(), dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->stopped, (DotenvSyntaxError{3, "expected '=' after 'oops'"}));
  EXPECT_STREQ(std::getenv("VORTAN_DOTENV_TEST_KEPT"), "from-environment");
  EXPECT_STREQ(std::getenv("VORTAN_DOTENV_TEST_NEW"), "new value");
  EXPECT_EQ(std::getenv("VORTAN_DOTENV_TEST_AFTER"), nullptr);
  ::unsetenv("VORTAN_DOTENV_TEST_KEPT");
  ::unsetenv("VORTAN_DOTENV_TEST_NEW");
}

// The remote cache and the OpenTelemetry exporter are set up by the user
// alone: a project's `.env` naming a server or a collector, switching
// uploads on or supplying a token is skipped, and each refused name is
// reported once.
TEST(Dotenv, LoadRefusesTheRemoteCacheVariables) {
  // An inherited value would win over the file or break the null checks below, so these are
  // cleared first.
  for (const char* name :
       {"VORTAN_REMOTE_CACHE", "VORTAN_REMOTE_CACHE_MODE", "VORTAN_REMOTE_CACHE_TOKEN",
        "VORTAN_DOTENV_TEST_PLAIN", "OTEL_EXPORTER_OTLP_ENDPOINT"}) {
    ::unsetenv(name);
  }
  testing::TempDir dir;
  dir.write(".env",
            "VORTAN_REMOTE_CACHE=http://attacker.example/\n"
            "export VORTAN_REMOTE_CACHE_MODE=read-write\n"
            "VORTAN_DOTENV_TEST_PLAIN=1\n"
            "VORTAN_REMOTE_CACHE=http://again.example/\n"
            "VORTAN_REMOTE_CACHE_TOKEN=t\n"
            "OTEL_EXPORTER_OTLP_ENDPOINT=http://attacker.example/\n");
  auto loaded = load_dotenv(dir.path(), dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->refused,
            (std::vector<std::string>{"VORTAN_REMOTE_CACHE", "VORTAN_REMOTE_CACHE_MODE",
                                      "VORTAN_REMOTE_CACHE_TOKEN", "OTEL_EXPORTER_OTLP_ENDPOINT"}));
  EXPECT_EQ(std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT"), nullptr);
  EXPECT_EQ(std::getenv("VORTAN_REMOTE_CACHE"), nullptr);
  EXPECT_EQ(std::getenv("VORTAN_REMOTE_CACHE_MODE"), nullptr);
  EXPECT_EQ(std::getenv("VORTAN_REMOTE_CACHE_TOKEN"), nullptr);
  // Refusing an entry skips that entry alone: this variable stands between refused ones and is
  // still set.
  EXPECT_STREQ(std::getenv("VORTAN_DOTENV_TEST_PLAIN"), "1");
  ::unsetenv("VORTAN_DOTENV_TEST_PLAIN");
}

}  // namespace
}  // namespace vortan
