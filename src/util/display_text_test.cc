/*
 * Pins how text is measured, cut, cleaned and erased for a terminal. Most tests loop over named
 * cases; SCOPED_TRACE puts the name into a failure, and EXPECT lets the remaining cases run.
 */
#include "util/display_text.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(TerminalText, WidthCountsColumnsNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  // Widths add up per character: the gear case is 2 for the widened emoji, 2 for the spaces and 1
  // for the digit.
  const Case cases[] = {
      {"ascii", "lint", 4},
      {"braille spinner", "⠁⠉", 2},
      {"emoji is wide", "💤 x", 4},
      {"emoji selector widens the gear", "⚙️  2", 5},
      {"combining accent takes no column", "e\u0301", 1},
      {"CJK", "日本", 4},
      {"invalid byte counts one", "a\xff", 2},
      {"control characters take none", "a\x1b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

TEST(TerminalText, TruncateCutsBetweenWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t columns;
    std::string want;
  };
  // In "a💤b" the emoji would bring the total to 3 columns, so the result is "a" and one column
  // stays unused.
  const Case cases[] = {
      {"fits", "lint", 10, "lint"},
      {"exact", "lint", 4, "lint"},
      {"cut", "lint", 2, "li"},
      {"zero", "lint", 0, ""},
      {"wide character not split", "a💤b", 2, "a"},
      {"accent stays with its letter", "e\u0301x", 1, "e\u0301"},
      {"multibyte never cut in the middle", "⠁⠉⠙", 2, "⠁⠉"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_to_width(c.text, c.columns), c.want);
  }
}

TEST(TerminalText, PrintableReplacesControlCharacters) {
  // Only the escape byte itself is replaced; the "[2J" after it is plain text and stays.
  EXPECT_EQ(printable("a\nb\tc\x1b[2J\x7f"), "a b c [2J ");
  EXPECT_EQ(printable("ok ✔"), "ok ✔");
  EXPECT_EQ(printable("bad\xff"), "bad\uFFFD");
}

TEST(TerminalText, EraseLinesMovesUpOverEachLine) {
  EXPECT_EQ(erase_lines(0), "");
  EXPECT_EQ(erase_lines(1), "\r\x1b[2K");
  // Three lines need three erases but only two moves up.
  EXPECT_EQ(erase_lines(3), "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K");
}

TEST(Display, EscapesControlCharactersOfConfigurationText) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The C1 input is split into two literals because a hex escape would otherwise swallow the
  // digits "31" that follow it.
  const std::vector<Case> cases = {
      {"plain text stays", "lint ✓ tâche", "lint ✓ tâche"},
      {"tab stays", "a\tb", "a\tb"},
      {"escape sequence", "\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"newline in a task name", "lint\nfake line", "lint\\x0afake line"},
      {"carriage return", "ok\r", "ok\\x0d"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 control (CSI)",
       "a\xc2\x9b"
       "31m",
       "a\\x9b"
       "31m"},
      {"ill-formed bytes", "a\xff", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display(c.input), c.want);
  }
  EXPECT_EQ(display_lines("one\ntwo\x1b[2J"), "one\ntwo\\x1b[2J");
}

}  // namespace
}  // namespace vortan
