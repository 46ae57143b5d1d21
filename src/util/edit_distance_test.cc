/*
 * Checks that edit distance counts code points rather than bytes, and how the closest-match search
 * treats ties and its limit.
 */
#include "util/edit_distance.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(EditDistance, CountsCharacters) {
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("\xc3\xa9t\xc3\xa9", "ete"), 2u);
  EXPECT_EQ(edit_distance("\xff\xfe", "\xfe\xff"), 2u);  // distinct invalid bytes differ
  EXPECT_EQ(edit_distance("", "abc"), 3u);
}

TEST(EditDistance, ClosestMatchKeepsTheEarlierOnATie) {
  const std::vector<std::string> names = {"init", "run", "tasks"};
  // Both "init" and "run" are two edits away, so the earlier one wins.
  EXPECT_EQ(closest_match("in", names, 2), "init");
  EXPECT_EQ(closest_match("xyz", names, 2), std::nullopt);
  EXPECT_EQ(closest_match("rn", names, 0), std::nullopt);
}

}  // namespace
}  // namespace vortan
