/*
 * Checks the precedence of the colour variables, one table row per case, and the exact bytes
 * `paint` returns.
 */
#include "base/colour.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(Colour, EnvironmentSwitches) {
  struct Case {
    const char* name;
    bool tty;
    std::map<std::string, std::string> env;
    bool want;
  };
  const Case cases[] = {
      {"terminal", true, {}, true},
      {"pipe", false, {}, false},
      {"NO_COLOR turns it off", true, {{"NO_COLOR", "1"}}, false},
      {"empty NO_COLOR is ignored", true, {{"NO_COLOR", ""}}, true},
      {"CLICOLOR=0 turns it off", true, {{"CLICOLOR", "0"}}, false},
      {"CLICOLOR_FORCE forces it", false, {{"CLICOLOR_FORCE", "1"}}, true},
      {"CLICOLOR_FORCE=0 does not", false, {{"CLICOLOR_FORCE", "0"}}, false},
      {"NO_COLOR beats CLICOLOR_FORCE", false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since every row fails at the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colour_wanted(c.tty, c.env), c.want);
  }
}

TEST(Colour, PaintIsPlainWhenDisabled) {
  Style bold_red{.colour = Colour::Red, .bold = true};
  EXPECT_EQ(paint("x", bold_red, false), "x");
  // Bold adds 1 first, then Red (2 in the enum) adds 30 + 2 - 1 = 31, joined by a semicolon.
  EXPECT_EQ(paint("x", bold_red, true), "\x1b[1;31mx\x1b[0m");
  EXPECT_EQ(paint("x", Style{}, true), "x");
}

}  // namespace
}  // namespace vortan
