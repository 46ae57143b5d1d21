/*
 * Pins down with example tables and single checks how task inputs are normalised, compared and
 * classified. The functions work on text alone, so none of the files named here need exist.
 */
#include "config/task_inputs.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(InputPaths, NormalisesPathInputs) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Dots inside a name, as in "b.c", are not "." components and stay. A leading ".." stays too,
  // having nothing before it to cancel.
  const Case cases[] = {
      {"src/", "src"},
      {"./x.py", "x.py"},
      {".", ""},
      {"./", ""},
      {"src", "src"},
      {"a/./b/", "a/b"},
      {"pyproject.toml", "pyproject.toml"},
      {"a/b.c/d", "a/b.c/d"},
      {"a//b", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/.", "a"},
      {"..", ".."},
      {"/etc/x", "/etc/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure's message, since all rows share the same check.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_input_path(c.input), c.want);
  }
}

TEST(InputPaths, ComparesWholeComponents) {
  EXPECT_TRUE(is_at_or_below("src/a.py", "src"));
  EXPECT_TRUE(is_at_or_below("src", "src"));
  // "src2" starts with "src" but is another directory.
  EXPECT_FALSE(is_at_or_below("src2/a.py", "src"));
  EXPECT_TRUE(is_at_or_below("anything/at/all", ""));
  EXPECT_FALSE(is_at_or_below("sr", "src"));
}

TEST(InputPaths, GlobMetacharacters) {
  EXPECT_TRUE(has_glob_meta("*.py"));
  EXPECT_TRUE(has_glob_meta("src/{a,b}.py"));
  EXPECT_TRUE(has_glob_meta("x[0-9]"));
  EXPECT_FALSE(has_glob_meta("src/"));
  // A dot is an ordinary character here, not a wildcard as in regular expressions.
  EXPECT_FALSE(has_glob_meta("./x.py"));
}

TEST(InputPaths, ClassifiesEachInputOnce) {
  struct Case {
    const char* input;
    TaskInput::Kind kind;
    const char* text;
    const char* base;
  };
  // The escaped brackets match literally, yet the backslash alone makes the input a glob, with no
  // directory before it.
  const Case cases[] = {
      {"./src/", TaskInput::Kind::Path, "src", "src"},
      {".", TaskInput::Kind::Path, "", ""},
      {"src/**/*.py", TaskInput::Kind::Glob, "src/**/*.py", "src"},
      {"**/*.py", TaskInput::Kind::Glob, "**/*.py", ""},
      {"a/b/c?.txt", TaskInput::Kind::Glob, "a/b/c?.txt", "a/b"},
      {"data\\[1\\].csv", TaskInput::Kind::Glob, "data\\[1\\].csv", ""},
      {"docs/{a,b}/x.md", TaskInput::Kind::Glob, "docs/{a,b}/x.md", "docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TaskInput input = classify_input(c.input);
    EXPECT_EQ(input.kind, c.kind);
    EXPECT_EQ(input.text, c.text);
    EXPECT_EQ(input.base, c.base);
  }
}

}  // namespace
}  // namespace vortan
