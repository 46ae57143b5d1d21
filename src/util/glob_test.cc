/*
 * Runs tables of patterns against paths: first through GlobSet in the Inputs dialect, then
 * malformed patterns with their exact messages, then the Ignore dialect through a bare RE2. Each
 * table row is traced with its pattern, so a failure names it. Several rows pair a match with a
 * near miss to pin down where a wildcard stops.
 */
#include "util/glob.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vortan {
namespace {

TEST(Glob, MatchesWholePathsInTheInputsDialect) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      // "*" runs across "/", so a suffix pattern reaches every depth.
      {"*.py", "main.py", true},
      {"*.py", "src/app/main.py", true},
      {"*.py", "main.pyc", false},
      {"src/*.py", "src/a/b.py", true},
      {"src/*.py", "tests/src/a.py", false},
      {"*", "", true},
      // "?" is exactly one character, "/" and multi-byte ones included.
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},
      // "**" as a whole component: zero or more directories.
      {"**/x.py", "x.py", true},
      {"**/x.py", "a/b/x.py", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "any/thing", true},
      {"a**b", "a/x/b", true},
      // Classes, ranges and their negation.
      {"[ab].py", "a.py", true},
      {"[ab].py", "c.py", false},
      {"x[0-9]", "x7", true},
      {"x[!0-9]", "x7", false},
      {"x[!0-9]", "xa", true},
      {"x[^0-9]", "xa", true},
      {"x[]]", "x]", true},
      {"x[!]]", "xa", true},
      {"x[a-]", "x-", true},
      {"x[\\]]", "x]", true},
      {"x[é]", "x\xC3\xA9", true},
      // Alternatives, nested ones too.
      {"{src,tests}/*.py", "tests/t.py", true},
      {"{src,tests}/*.py", "docs/t.py", false},
      {"a.{py,{toml,cfg}}", "a.cfg", true},
      {"a{,.bak}", "a", true},
      {"a,b}", "a,b}", true},
      // Escapes and characters RE2 would otherwise read as syntax.
      {"\\*.py", "*.py", true},
      {"\\*.py", "a.py", false},
      {"a+b(1).py", "a+b(1).py", true},
      {"a.py", "a_py", false},
      {"$x^|", "$x^|", true},
      // Case-sensitive, whole path only.
      {"*.PY", "a.py", false},
      {"src", "src/a.py", false},
      {"src", "xsrc", false},
      {"a*", "b/a", false},
      // Newlines are ordinary characters in file names.
      {"a*b", "a\nb", true},
      // A path that is not UTF-8 matches through its lossy form.
      {"a?b",
       "a\xFF"
       "b",
       true},
      {"x\xFF*", "x\xFF.py", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    // One set per row, so no other pattern can cause the match. The assertion ends the test before
    // an error result would be dereferenced.
    auto set = GlobSet::compile({c.pattern});
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(set->matches(c.path), c.want);
  }
}

TEST(Glob, MalformedPatternsNameTheFault) {
  struct Case {
    const char* pattern;
    const char* want;
  };
  // "{a,{b}" closes only the inner group, so the depth ends at 1. The range fails because "z"
  // (0x7A) is above "a" (0x61).
  const Case cases[] = {
      {"[ab", "error parsing glob '[ab': unclosed character class; missing ']'"},
      {"x[!]", "error parsing glob 'x[!]': unclosed character class; missing ']'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      {"{a,{b}", "error parsing glob '{a,{b}': unclosed alternate group; missing '}'"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'; nothing left to escape"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The good first pattern shows that a single malformed one fails the whole compile and that
    // the message names the culprit.
    auto set = GlobSet::compile({"ok/*.py", c.pattern});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message, c.want);
  }
}

TEST(Glob, SetMatchesWhenAnyPatternDoes) {
  auto set = GlobSet::compile({"*.py", "pyproject.toml"});
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->matches("a/b.py"));
  EXPECT_TRUE(set->matches("pyproject.toml"));
  EXPECT_FALSE(set->matches("sub/pyproject.toml"));

  // An empty list compiles yet matches nothing, not even the empty path that "*" would match. A
  // default-built set has no compiled state and gives the same answer.
  auto none = GlobSet::compile({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->matches(""));
  EXPECT_FALSE(GlobSet().matches("x"));
}

TEST(Glob, IgnoreDialectKeepsWildcardsInsideOneComponent) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*.py", "a.py", true},   {"*.py", "a/b.py", false}, {"a?b", "a/b", false},
      {"[!x]", "/", false},     {"**/b", "a/c/b", true},   {"a/**", "a/b/c", true},
      {"{a,b}", "{a,b}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    // GlobSet reads only the Inputs dialect, so the regex is run directly. FullMatch supplies the
    // anchors that glob_to_regex leaves out, and dot_nl the newline matching it expects.
    auto regex = glob_to_regex(c.pattern, GlobDialect::Ignore);
    ASSERT_TRUE(regex.has_value()) << regex.error().message;
    RE2::Options options;
    options.set_dot_nl(true);
    EXPECT_EQ(RE2::FullMatch(c.path, RE2(*regex, options)), c.want);
  }
}

}  // namespace
}  // namespace vortan
