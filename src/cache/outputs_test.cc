#include "cache/outputs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

// `listing_skipper` answers for one path what the listing decides for the
// whole tree: ignored and hidden paths are left out unless an output names
// them (or a directory holding them).
TEST(Outputs, ListingSkipsExactlyWhatTheListingLeavesOut) {
  testing::TempDir dir({{".git/HEAD", "ref\n"},
                        {".gitignore", "secret.key\nbuild/\n"},
                        {"dist/app", "a\n"},
                        {"dist/secret.key", "k\n"},
                        {"dist/.cache/x", "x\n"},
                        {"build/x.o", "o\n"},
                        {"src/y.o", "o\n"}});
  struct Case {
    std::vector<std::string> outputs;
    std::string path;
    bool skipped;
  };
  const Case cases[] = {
      {{"dist/"}, "dist/app", false},
      {{"dist/"}, "dist/secret.key", true},
      {{"dist/secret.key"}, "dist/secret.key", false},
      {{"dist/"}, "dist/.cache/x", true},
      {{"dist/.cache/"}, "dist/.cache/x", false},
      {{"build/"}, "build/x.o", false},
      {{"**/*.o"}, "build/x.o", true},
      {{"**/*.o"}, "src/y.o", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs.front() + " " + c.path);
    EXPECT_EQ(listing_skipper(dir.path(), c.outputs, {})(c.path), c.skipped);
    auto listed = list_outputs(dir.path(), c.outputs, {}).value();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), c.path) == listed.end(), c.skipped);
  }
  // A path that is not there yet is judged by the rules alone.
  EXPECT_TRUE(listing_skipper(dir.path(), {"out/"}, {})("out/new/secret.key"));
  EXPECT_FALSE(listing_skipper(dir.path(), {"out/"}, {})("out/new/app"));
}

}  // namespace
}  // namespace vortan
