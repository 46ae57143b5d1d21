/*
 * Checks that a formatted list parses back to the selected files and their digests, and that
 * damaged texts are refused.
 */
#include "cache/input_list.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

TEST(InputList, ListsTheFingerprintsFilesAndRejectsDamage) {
  // The space and the newline show that a path ends by its length, not at a separator; README.md
  // lies outside src/ and must not be listed.
  testing::TempDir dir({{"src/a b.py", "a"}, {"src/line\nbreak.py", "b"}, {"README.md", "r"}});
  auto fingerprint = take_fingerprint(dir.path(), {"src/"}, FingerprintOptions{}).value();
  const std::string digest(64, 'a');
  std::string text = format_input_list(fingerprint, [&](const std::string& path) {
    return path == "src/a b.py" ? digest : std::string();
  });
  auto files = parse_input_list(text);
  ASSERT_TRUE(files.has_value()) << text;
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "src/a b.py");
  EXPECT_EQ((*files)[0].digest, digest);
  EXPECT_EQ((*files)[1].path, "src/line\nbreak.py");
  EXPECT_EQ((*files)[1].digest, "");
  EXPECT_TRUE(parse_input_list("vortan-inputs 2\n")->empty());
  // In turn: another version, a lost final newline, a length past the end, a zero length and a
  // digest that is not hex.
  for (const std::string& damaged :
       {std::string("vortan-inputs 1\n4 a.py\n"), text.substr(0, text.size() - 1),
        std::string("vortan-inputs 2\n- 9 a.py\n"), std::string("vortan-inputs 2\n- 0 \n"),
        std::string("vortan-inputs 2\nabc 4 a.py\n")}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(parse_input_list(damaged).has_value());
  }
  EXPECT_EQ(input_list_name("a/b"), "a%2Fb.inputs");
}

}  // namespace
}  // namespace vortan
