/*
 * Pins down gitignore-style matching at three levels: how one line is parsed, what a set of
 * compiled lines says about a path, and which excludes path is read out of git configuration text.
 * The first three tests run tables of cases under SCOPED_TRACE, so a failing row is named and the
 * remaining rows still run. The last test builds a large rule set to check that late lines still
 * override early ones.
 */
#include "util/ignore_rules.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(IgnoreRules, ParsesLines) {
  struct Case {
    const char* line;
    std::optional<IgnorePattern> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"# comment", std::nullopt},
      {"   ", std::nullopt},
      {"/", std::nullopt},
      {"!", std::nullopt},
      {"*.pyc", IgnorePattern{"*.pyc", false, false, false}},
      {"build/", IgnorePattern{"build", false, true, false}},
      {"/build", IgnorePattern{"build", false, false, true}},
      {"docs/_build/", IgnorePattern{"docs/_build", false, true, true}},
      {"!keep.log", IgnorePattern{"keep.log", true, false, false}},
      {"\\#hash", IgnorePattern{"\\#hash", false, false, false}},
      {"\\!bang", IgnorePattern{"\\!bang", false, false, false}},
      {"trailing   ", IgnorePattern{"trailing", false, false, false}},
      {"kept\\ ", IgnorePattern{"kept\\ ", false, false, false}},
      {"crlf\r", IgnorePattern{"crlf", false, false, false}},
      {"**/cache", IgnorePattern{"**/cache", false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_ignore_line(c.line), c.want);
  }
}

TEST(IgnoreRules, LinesAgainstPaths) {
  using V = IgnoreVerdict;
  struct Case {
    const char* name;
    const char* lines;
    const char* path;
    bool is_dir;
    IgnoreVerdict want;
  };
  // Rows with two lines depend on their order: "*.log" then "!keep.log" gives Included, and the
  // same two lines swapped give Ignored. Unmatched differs from Included in that no line spoke
  // about the path at all.
  const Case cases[] = {
      {"name at any depth", "*.pyc", "a/b/c.pyc", false, V::Ignored},
      {"star stays in a component", "a*.py", "ab/c.py", false, V::Unmatched},
      {"directory-only line skips files", "build/", "build", false, V::Unmatched},
      {"directory-only line takes dirs", "build/", "src/build", true, V::Ignored},
      {"leading slash anchors", "/build", "src/build", true, V::Unmatched},
      {"leading slash matches at top", "/build", "build", true, V::Ignored},
      {"middle slash anchors", "docs/out", "x/docs/out", true, V::Unmatched},
      {"middle slash matches", "docs/out", "docs/out", true, V::Ignored},
      {"leading double star", "**/cache", "a/b/cache", true, V::Ignored},
      {"leading double star at top", "**/cache", "cache", true, V::Ignored},
      {"trailing double star", "logs/**", "logs/a/b.txt", false, V::Ignored},
      {"trailing double star not dir itself", "logs/**", "logs", true, V::Unmatched},
      {"middle double star", "a/**/z", "a/b/c/z", false, V::Ignored},
      {"middle double star zero dirs", "a/**/z", "a/z", false, V::Ignored},
      {"negation re-includes", "*.log\n!keep.log", "keep.log", false, V::Included},
      {"later line wins", "!keep.log\n*.log", "keep.log", false, V::Ignored},
      {"question mark", "file?.txt", "file1.txt", false, V::Ignored},
      {"class", "file[0-9].txt", "filex.txt", false, V::Unmatched},
      {"negated class", "file[!0-9].txt", "filex.txt", false, V::Ignored},
      {"escaped star is literal", "\\*.txt", "a.txt", false, V::Unmatched},
      {"escaped hash", "\\#x", "#x", false, V::Ignored},
      {"escaped trailing space", "a\\ ", "a ", false, V::Ignored},
      {"case-sensitive", "*.PY", "a.py", false, V::Unmatched},
      {"bad line skipped, rest kept", "[oops\n*.tmp", "x.tmp", false, V::Ignored},
      {"braces are literal", "{a,b}", "a", false, V::Unmatched},
      {"comment", "# *.py", "a.py", false, V::Unmatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IgnoreRules::parse(c.lines).check(c.path, c.is_dir), c.want);
  }
}

TEST(IgnoreRules, FindsTheGlobalExcludesFileSetting) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Section and key match in any letter case, but the key counts only under [core]: the same key
  // under [user] yields nothing.
  const Case cases[] = {
      {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
      {"[Core]\nEXCLUDESFILE=\"/etc/my ignore\" # note\n", "/etc/my ignore"},
      {"[user]\n\texcludesfile = /nope\n", std::nullopt},
      {"[core]\n\tautocrlf = false\n", std::nullopt},
      {"[core] excludesfile = /a\n[core]\nexcludesfile = /b\n", "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(excludes_file_setting(c.text), c.want);
  }
}

// A large ignore file is compiled in pieces: its last line still decides.
TEST(IgnoreRules, TenThousandLinesApplyFully) {
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    text += "build_dir_" + std::to_string(i) + "/**/*.tmp\n";
  }
  text += "secret.txt\n!build_dir_7/keep/a.tmp\n";
  IgnoreRules rules = IgnoreRules::parse(text);
  EXPECT_EQ(rules.check("secret.txt", false), IgnoreVerdict::Ignored);
  EXPECT_EQ(rules.check("build_dir_9999/x/y.tmp", false), IgnoreVerdict::Ignored);
  // Both the generated ignore line and the final negation match here; Included proves that the
  // order of lines survives across the whole set.
  EXPECT_EQ(rules.check("build_dir_7/keep/a.tmp", false), IgnoreVerdict::Included);
  EXPECT_EQ(rules.check("src/app.py", false), IgnoreVerdict::Unmatched);
}

}  // namespace
}  // namespace vortan
