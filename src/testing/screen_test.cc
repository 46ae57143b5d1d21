/*
 * Feeds each case's chunks to a new Screen of the given width and compares the resulting rows.
 * Each chunk is a separate `feed` call, so a case can cut a sequence or character in the middle
 * and check that the next call completes it.
 */
#include "testing/screen.h"

#include <gtest/gtest.h>

namespace vortan::testing {
namespace {

// The terminal model decides what end-to-end tests believe a user sees, so
// it must not hide leftovers: erasing clears only what it should.
TEST(Screen, AppliesTextCursorMovesAndErasing) {
  struct Case {
    const char* name;
    std::size_t columns;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // In the split case the completed move up from row 0 stays on row 0, and the three bytes e2 a0
  // 81 then form one character after "ab".
  const Case cases[] = {
      {"lines", 80, {"one\ntwo\r\n"}, {"one", "two"}},
      {"carriage return overwrites", 80, {"abcdef\rXY"}, {"XYcdef"}},
      {"erase two lines from the bottom one",
       80,
       {"keep\nbar\nmsg\r\x1b[2K\x1b[1A\x1b[2K"},
       {"keep"}},
      {"erase to the end of the line only", 80, {"abcdef\r\x1b[2C\x1b[K"}, {"ab"}},
      {"text after erasing lands on the cleared line",
       80,
       {"a\nb\r\x1b[2K\x1b[1A\x1b[2Kc\n"},
       {"c"}},
      {"long lines wrap at the edge", 4, {"abcdefghij"}, {"abcd", "efgh", "ij"}},
      {"a full line waits to wrap until more text comes", 4, {"abcd\rX"}, {"Xbcd"}},
      {"colours take no cells", 80, {"\x1b[1;32mok\x1b[0m!"}, {"ok!"}},
      {"sequences and characters split across reads",
       80,
       {"ab\x1b[", "1A\xe2\xa0", "\x81"},
       {"ab⠁"}},
      {"wide characters take two cells", 4, {"💤💤💤"}, {"💤💤", "💤"}},
      {"cursor visibility is ignored", 80, {"\x1b[?25lx\x1b[?25h"}, {"x"}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message.
    SCOPED_TRACE(c.name);
    Screen screen(c.columns);
    for (const auto& chunk : c.chunks) {
      screen.feed(chunk);
    }
    EXPECT_EQ(screen.lines(), c.want);
  }
}

}  // namespace
}  // namespace vortan::testing
