#include "util/text.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(Trim, RemovesAsciiSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"word", "word"},
      {"  two words \t\n", "two words"},
      {"\v[core]\r", "[core]"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.want);
  }
}

}  // namespace
}  // namespace vortan
