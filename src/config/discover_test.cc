/*
 * Checks the upward search for a project file by running it from directories of a temporary tree
 * and comparing the root, kind and path it returns. A fixture stores the process's working
 * directory before each test and puts it back afterwards, since enter_directory changes it for the
 * whole process. One table covers the successful searches; the other tests cover a search that
 * finds nothing and errors passed on from the operating system.
 */
#include "config/discover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

using Kind = ConfigSource::Kind;

// Discovery reads the process's working directory, so each case runs from a
// directory of the temporary tree and the original one is restored after.
class FindConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { original_ = std::filesystem::current_path(); }
  // The stored path is absolute, so the restore works even from a directory that has been removed,
  // as in the last test.
  void TearDown() override { std::filesystem::current_path(original_); }
  Result<ConfigLocation> find_from(const std::filesystem::path& directory) {
    // EXPECT rather than ASSERT, because ASSERT macros can only return from a void function; after
    // a failed change the search still runs, from wherever the process was.
    EXPECT_TRUE(enter_directory(directory).has_value());
    return find_config();
  }
  std::filesystem::path original_;
};

TEST_F(FindConfigTest, NearestDirectoryWinsAndTheFileConfiguringVortanIsPreferred) {
  testing::TempDir dir({
      {"vortan.toml", ""},
      {"a/b/c/", ""},
      {"both/pyproject.toml", "[project]\n[tool.black]\nline-length = 88\n"},
      {"both/vortan.toml", ""},
      {"both/deeper/", ""},
      {"both/sub/pyproject.toml", "[project]\n"},
      {"claimed/pyproject.toml", "[tool.vortan.tasks]\n"},
      {"claimed/vortan.toml", ""},
      {"broken/pyproject.toml", "[tool.vortan\n"},
      {"broken/vortan.toml", ""},
      {"pydir/pyproject.toml/", ""},
      {"linked/", ""},
  });
  std::filesystem::create_symlink(dir / "vortan.toml", dir / "linked/vortan.toml");
  // The target never exists, so the search from a/b/c has to climb past this link to the root's
  // vortan.toml.
  std::filesystem::create_symlink(dir / "missing", dir / "a/b/vortan.toml");
  struct Case {
    const char* name;
    std::string start;
    std::string want_root;
    Kind want_kind;
    std::string want_file;
  };
  const Case cases[] = {
      {"in the root", "", "", Kind::Standalone, "vortan.toml"},
      {"from a subdirectory, past a dangling link", "a/b/c", "", Kind::Standalone, "vortan.toml"},
      // A pyproject.toml that configures only other tools yields to the
      // vortan.toml beside it, and to that one only.
      {"both files, pyproject for other tools", "both", "both", Kind::Standalone, "vortan.toml"},
      {"from below such a pair", "both/deeper", "both", Kind::Standalone, "vortan.toml"},
      // A sub-package's own pyproject.toml does not end the search.
      {"pyproject without a section is passed over", "both/sub", "both", Kind::Standalone,
       "vortan.toml"},
      {"both files, pyproject with a section", "claimed", "claimed", Kind::Pyproject,
       "pyproject.toml"},
      {"both files, pyproject that does not parse", "broken", "broken", Kind::Pyproject,
       "pyproject.toml"},
      {"a directory named pyproject.toml", "pydir", "pydir", Kind::Pyproject, "pyproject.toml"},
      {"a link to a file", "linked", "linked", Kind::Standalone, "vortan.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto location = find_from(dir / c.start);
    ASSERT_TRUE(location.has_value()) << location.error().message;
    // Joining with an empty path would leave a trailing separator, and std::filesystem compares
    // such a path unequal to the one without it.
    auto want_root = c.want_root.empty() ? dir.path() : dir / c.want_root;
    EXPECT_EQ(location->root, want_root);
    EXPECT_EQ(location->source.kind, c.want_kind);
    EXPECT_EQ(location->source.path, want_root / c.want_file);
  }
}

TEST_F(FindConfigTest, NoProjectFileUpToTheRootIsAUserError) {
  // Only a tree whose ancestors hold no project file shows this; the system
  // temporary directory is assumed to be such a place.
  testing::TempDir dir(std::vector<std::pair<std::string, std::string>>{{"x/y/", ""}});
  for (auto p = dir.path(); p != p.parent_path(); p = p.parent_path()) {
    if (std::filesystem::exists(p / "pyproject.toml") ||
        std::filesystem::exists(p / "vortan.toml")) {
      GTEST_SKIP() << "an ancestor of the temporary directory holds a project file";
    }
  }
  auto location = find_from(dir / "x/y");
  ASSERT_FALSE(location.has_value());
  EXPECT_EQ(location.error().message,
            "No Vortan configuration found. \nPlease create a vortan.toml or add "
            "[tool.vortan] to your pyproject.toml.");
}

TEST_F(FindConfigTest, EnteringAMissingDirectoryGivesTheOsError) {
  testing::TempDir dir;
  auto status = enter_directory(dir / "missing");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "No such file or directory (os error 2)");
}

TEST_F(FindConfigTest, DeletedWorkingDirectoryGivesTheOsError) {
  auto dir = std::make_unique<testing::TempDir>(
      std::vector<std::pair<std::string, std::string>>{{"gone/", ""}});
  ASSERT_TRUE(enter_directory(*dir / "gone").has_value());
  // The process stays in a directory that no longer has a name, so asking for the working
  // directory fails before any project file is looked for.
  std::filesystem::remove(*dir / "gone");
  auto location = find_config();
  ASSERT_FALSE(location.has_value());
  EXPECT_EQ(location.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vortan
