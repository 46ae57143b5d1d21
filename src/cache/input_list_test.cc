#include "cache/input_list.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

TEST(InputList, ListsTheFingerprintsFilesAndRejectsDamage) {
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
  EXPECT_TRUE(parse_input_list("vortan-inputs 3 -\n")->empty());
  for (const std::string& damaged :
       {std::string("vortan-inputs 1\n4 a.py\n"), std::string("vortan-inputs 2\n- 4 a.py\n"),
        text.substr(0, text.size() - 1), std::string("vortan-inputs 3 -\n- 9 a.py\n"),
        std::string("vortan-inputs 3 -\n- 0 \n"), std::string("vortan-inputs 3 -\nabc 4 a.py\n"),
        std::string("vortan-inputs 3 -")}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(parse_input_list(damaged).has_value());
  }
  EXPECT_EQ(input_list_name("a/b"), "a%2Fb.inputs");
}

// A list is written when the files it describes changed, and only then: a
// run over the same files with the same contents leaves the file (and its
// inode) alone, one edited file replaces it whole, atomically.
TEST(InputList, IsRewrittenOnlyWhenItsFilesChange) {
  testing::TempDir dir({{"src/a.py", "a"}, {"src/b.py", "b"}});
  auto store = [&](const std::string& content) {
    auto fingerprint = take_fingerprint(dir.path(), {"src/"}, FingerprintOptions{}).value();
    store_input_list(dir.path(), "t", fingerprint, {}, nullptr, content);
    return platform::stat_path(dir / ".vortan/cache/t.inputs").value();
  };
  std::filesystem::create_directories(dir / ".vortan/cache");
  const std::string one(64, '1');
  const std::string two(64, '2');
  const platform::FileStat first = store(one);
  EXPECT_TRUE(dir.read(".vortan/cache/t.inputs").starts_with("vortan-inputs 3 " + one + " "));
  EXPECT_EQ(store(one), first) << "the same files: left alone";
  const platform::FileStat second = store(two);
  EXPECT_NE(second.inode, first.inode) << "replaced, never written in place";
  auto files = load_input_list(dir.path(), "t");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 2U);
  // Without a content digest there is nothing to tell the lists apart by.
  EXPECT_NE(store("").inode, second.inode);
}

}  // namespace
}  // namespace vortan
