#include "platform/new_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace vortan::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What a killed run left is removed, a live process's download is kept, and
// a staging directory that is a link (or lies below one) is never listed.
TEST(RemoveAbandonedStaging, EmptiesOnlyARealDirectory) {
  const std::string live = std::to_string(::getpid()) + "-0";
  struct Case {
    const char* name;
    std::function<void(const TempDir& root, const fs::path& outside)> layout;
    bool removes;
  };
  const Case cases[] = {
      {"real directory",
       [](const TempDir& root, const fs::path& outside) {
         fs::create_directories(root / "state");
         fs::rename(outside, root / "state/staging");
       },
       true},
      {"staging is a link",
       [](const TempDir& root, const fs::path& outside) {
         fs::create_directories(root / "state");
         fs::create_directory_symlink(outside, root / "state/staging");
       },
       false},
      {"the directory above is a link",
       [](const TempDir& root, const fs::path& outside) {
         fs::create_directory_symlink(outside.parent_path(), root / "state");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir outside_parent;
    const fs::path outside = outside_parent / "staging";
    outside_parent.write("staging/999999999-1", "left by a killed run");
    outside_parent.write("staging/" + live, "downloading");
    c.layout(root, outside);
    const fs::path staging = root / "state/staging";
    remove_abandoned_staging(root.path(), "state/staging");
    EXPECT_EQ(fs::exists(staging / "999999999-1"), !c.removes);
    EXPECT_TRUE(fs::exists(staging / live));
  }
}

// A move re-checks what stands at the target at the moment it happens:
// nothing where nothing was expected, the very file (same metadata) where
// vortan's own was. Anything else leaves both files as they were.
TEST(ContainedTree, MoveChecksTheTargetAgainAtTheMove) {
  struct Case {
    const char* name;
    bool target_before;  // a file stands at the target when it is examined
    std::function<void(const fs::path& target)> meanwhile;
    bool moves;
  };
  auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"absent and still absent", false, nothing, true},
      {"absent, then created", false,
       [](const fs::path& target) { ASSERT_TRUE(replace_file(target, "mine").has_value()); },
       false},
      {"own file, unchanged", true, nothing, true},
      {"own file, edited in place", true,
       [](const fs::path& target) {
         ASSERT_TRUE(append_to_file(target, " and my edit").has_value());
       },
       false},
      {"own file, replaced", true,
       [](const fs::path& target) { ASSERT_TRUE(replace_file(target, "old!").has_value()); },
       false},
      {"own file, now a link", true,
       [](const fs::path& target) {
         fs::remove(target);
         fs::create_symlink("/etc/hostname", target);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir({{"staged", "restored"}, {"out/", ""}});
    if (c.target_before) {
      dir.write("out/file", "old");
    }
    auto tree = ContainedTree::open(dir.path());
    ASSERT_TRUE(tree.has_value());
    auto expected = tree->examine("out/file");
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->has_value(), c.target_before);
    c.meanwhile(dir / "out/file");
    const bool is_link = fs::is_symlink(dir / "out/file");
    const std::string before_move = is_link ? "" : dir.read("out/file");

    auto moved = tree->move_into(dir / "staged", "out/file", *expected);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(*moved, c.moves);
    if (c.moves) {
      EXPECT_EQ(dir.read("out/file"), "restored");
      EXPECT_FALSE(fs::exists(dir / "staged"));
    } else {
      EXPECT_EQ(fs::is_symlink(dir / "out/file"), is_link);
      EXPECT_EQ(is_link ? "" : dir.read("out/file"), before_move);
      EXPECT_EQ(dir.read("staged"), "restored");
    }
  }
}

// Taking back a moved file removes it only while it is that file.
TEST(ContainedTree, TakesBackOnlyTheFileItMoved) {
  TempDir dir(std::vector<std::pair<std::string, std::string>>{{"staged", "restored"}});
  auto tree = ContainedTree::open(dir.path());
  ASSERT_TRUE(tree.has_value());
  auto staged = stat_path(dir / "staged");
  ASSERT_TRUE(staged.has_value());
  auto moved = tree->move_into(dir / "staged", "out", std::nullopt);
  ASSERT_TRUE(moved.has_value() && *moved);
  ASSERT_TRUE(replace_file(dir / "out", "mine").has_value());
  tree->remove_if_still("out", *staged);
  EXPECT_EQ(dir.read("out"), "mine");
  auto mine = stat_path(dir / "out");
  ASSERT_TRUE(mine.has_value());
  tree->remove_if_still("out", *mine);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A parent that is a link stops the way, and what it names is not examined.
TEST(ContainedTree, ParentThatIsALinkIsRefused) {
  TempDir outside(std::vector<std::pair<std::string, std::string>>{{"file", "outside"}});
  TempDir dir;
  fs::create_directory_symlink(outside.path(), dir / "out");
  auto tree = ContainedTree::open(dir.path());
  ASSERT_TRUE(tree.has_value());
  auto examined = tree->examine("out/file");
  ASSERT_FALSE(examined.has_value());
  EXPECT_NE(examined.error().message.find("is a link or not a directory"), std::string::npos);
  EXPECT_FALSE(tree->make_parents("out/deeper/file").has_value());
  EXPECT_FALSE(fs::exists(outside / "deeper"));
}

}  // namespace
}  // namespace vortan::platform
