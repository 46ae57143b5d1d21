#include "cache/input_list.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

TEST(InputList, ListsTheFingerprintsFilesAndRejectsDamage) {
  testing::TempDir dir({{"src/a b.py", "a"}, {"src/line\nbreak.py", "b"}, {"README.md", "r"}});
  auto fingerprint = take_fingerprint(dir.path(), {"src/"}, FingerprintOptions{}).value();
  std::string text = format_input_list(fingerprint);
  EXPECT_EQ(parse_input_list(text), (std::vector<std::string>{"src/a b.py", "src/line\nbreak.py"}));
  EXPECT_EQ(parse_input_list("vortan-inputs 1\n"), std::vector<std::string>{});
  for (const std::string& damaged :
       {std::string("vortan-inputs 2\n4 a.py\n"), text.substr(0, text.size() - 1),
        std::string("vortan-inputs 1\n9 a.py\n"), std::string("vortan-inputs 1\n0 \n")}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(parse_input_list(damaged).has_value());
  }
  EXPECT_EQ(input_list_name("a/b"), "a%2Fb.inputs");
}

}  // namespace
}  // namespace vortan
