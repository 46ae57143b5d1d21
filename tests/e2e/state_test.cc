// vortan's own state stays inside the project's real ".vortan" directory: a
// link in its place (a repository may commit one, a CI cache may bring one
// back) is refused or replaced, never followed, and the files it points at
// are left exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every entry below `dir` with its content (links not followed), so that
// any file written, removed or added there shows.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    found[fs::relative(it->path(), dir).string()] =
        it->is_regular_file() ? testing::read_file(it->path()) : "<dir>";
  }
  return found;
}

const std::string k_project =
    "[tasks.build]\ncmd = \"echo built > out.txt\"\ninputs = [\"src/\"]\n"
    "outputs = [\"out.txt\"]\n";

// Files named as vortan's own, and as downloads a killed run left behind,
// in the folder a link points at.
const std::vector<std::pair<std::string, std::string>> k_outside_files = {
    {"cache", "my notes\n"},      {"digests", "my digests\n"}, {"history", "my history\n"},
    {"123-x", "my tax return\n"}, {"999999999-0", "mine\n"},   {"build.hash", "mine\n"},
    {"build.lock", "mine too\n"},
};

// Each directory vortan writes in, as a link to a folder of such files or
// as a file: every command that touches state refuses with a line naming
// it, and nothing outside changes.
TEST(StateE2e, LinkOrFileInPlaceOfAStateDirectoryIsRefused) {
  struct Case {
    const char* name;
    std::string entry;  // below the project
    bool as_link;       // a link to the outside folder, else a plain file
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::string link_text =
      " is a symbolic link; vortan keeps its state only in a real directory";
  const Case cases[] = {
      {"state directory", ".vortan", true, {"run", "build"}, 1, "✗ .vortan" + link_text},
      {"staging", ".vortan/staging", true, {"run", "build"}, 1, "✗ .vortan/staging" + link_text},
      {"cache", ".vortan/cache", true, {"run", "build"}, 1, "✗ .vortan/cache" + link_text},
      {"locks", ".vortan/locks", true, {"run", "build"}, 1, "✗ .vortan/locks" + link_text},
      {"output", ".vortan/output", true, {"run", "build"}, 1, "✗ .vortan/output" + link_text},
      {"python environments",
       ".vortan/python",
       true,
       {"run", "build"},
       1,
       "✗ .vortan/python" + link_text},
      {"staging in a dry run",
       ".vortan/staging",
       true,
       {"run", "build", "--dry-run"},
       1,
       "✗ .vortan/staging" + link_text},
      {"cache as a file",
       ".vortan/cache",
       false,
       {"run", "build"},
       1,
       "✗ .vortan/cache is not a directory; vortan keeps its state only in a real directory"},
      {"watch", ".vortan", true, {"watch", "build"}, 1, "✗ .vortan" + link_text},
      {"doctor",
       ".vortan",
       true,
       {"doctor"},
       1,
       "✘ Cache directory not writable\n   → .vortan" + link_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside(k_outside_files);
    TempDir project({{"vortan.toml", k_project}, {"src/a.py", "a\n"}});
    fs::create_directories((project / c.entry).parent_path());
    if (c.as_link) {
      fs::create_directory_symlink(outside.path(), project / c.entry);
    } else {
      project.write(c.entry, "not a directory\n");
    }
    const auto before = snapshot(outside.path());
    testing::RunOptions options;
    options.cwd = project.path();
    auto result = testing::run_vortan(c.args, options);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, c.line)) << result.out;
    EXPECT_FALSE(fs::exists(project / "out.txt"));
    EXPECT_EQ(snapshot(outside.path()), before);
  }
}

// Links in the place of vortan's files (a record a real run wrote, the
// digest index, the history, the task's lock) are neither read nor written
// through: the task runs, its state ends up in real files, and a second run
// is cached.
TEST(StateE2e, LinkInPlaceOfAStateFileIsReplacedNotFollowed) {
  const char* const k_state_files[] = {"cache/build.hash", "cache/build.meta", "cache/build.inputs",
                                       "digests",          "history",          "locks/build.lock"};
  TempDir first({{"vortan.toml", k_project}, {"src/a.py", "a\n"}});
  testing::RunOptions options;
  options.cwd = first.path();
  ASSERT_EQ(testing::run_vortan({"run", "build"}, options).status, 0);
  // The outside folder holds what a real run of this very task left, so a
  // record read through a link would make the next run a hit.
  TempDir outside;
  for (const char* name : k_state_files) {
    outside.write(name, first.read(std::string(".vortan/") + name));
  }
  const auto before = snapshot(outside.path());

  TempDir project({{"vortan.toml", k_project},
                   {"src/a.py", "a\n"},
                   {".vortan/cache/", ""},
                   {".vortan/locks/", ""}});
  project.write("out.txt", "built\n");
  for (const char* name : k_state_files) {
    fs::create_symlink(outside / name, project / (std::string(".vortan/") + name));
  }
  options.cwd = project.path();
  auto run = testing::run_vortan({"run", "build"}, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "✔ build (ok)")) << run.out;
  EXPECT_EQ(snapshot(outside.path()), before);
  for (const char* name : k_state_files) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::is_symlink(project / (std::string(".vortan/") + name)));
  }
  auto again = testing::run_vortan({"run", "build"}, options);
  EXPECT_TRUE(contains(again.out, "✔ build (cached)")) << again.out;
}

}  // namespace
}  // namespace vortan
