/*
 * Runs the directory walks over small trees built on disk and compares what they report with lists
 * written out by hand. Two helpers turn the visitor callbacks into vectors of paths: one for the
 * plain walk, one for the ignore-aware walk, where a failure becomes a single error string so that
 * it shows up in an ordinary list comparison. The per-path queries are asked with the same options
 * as the walks, so that both ways of applying the rules have to agree. No tree is shared between
 * tests; modes, links and repository markers are put in place before the walk starts.
 */
#include "platform/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/unprivileged_files.h"

namespace vortan::platform {
namespace {

using testing::TempDir;

std::vector<std::string> walk_all_paths(const std::filesystem::path& root) {
  std::vector<std::string> seen;
  walk_all(root, [&](std::string_view relative) {
    // The view is copied into a string because the list outlives the callback. Returning true each
    // time lets the walk run to its end.
    seen.emplace_back(relative);
    return true;
  });
  return seen;
}

// Files an ignore-aware walk yields, in walk order; the error message instead
// when the walk fails.
std::vector<std::string> walk_files(const std::filesystem::path& root,
                                    const WalkOptions& options = {}) {
  std::vector<std::string> files;
  auto status = walk_ignoring(root, options, [&](const WalkEntry& entry) {
    // This is also true for a link to a regular file, so such links are listed, while directories
    // and links to directories are not.
    if (entry.regular_file) {
      files.emplace_back(entry.relative);
    }
    return ok();
  });
  if (!status.has_value()) {
    // Files gathered before the failure are dropped, so a failed walk gives exactly one element.
    return {"error: " + status.error().message};
  }
  return files;
}

TEST(WalkAll, VisitsRootHiddenAndIgnoredEntriesWithoutFollowingLinks) {
  TempDir dir({{".gitignore", "*.log\n"},
               {".git/HEAD", ""},
               {"a.log", ""},
               {"src/.hidden/x.py", ""},
               {"empty/", ""},
               {"elsewhere/inside.txt", ""}});
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "link");
  auto seen = walk_all_paths(dir.path());
  std::set<std::string> got(seen.begin(), seen.end());
  // Only the root's place is fixed; the rest follows the file system's order and is therefore
  // compared as a set.
  EXPECT_EQ(seen.front(), "");
  // The set would hide a path reported twice; equal sizes show that there was none.
  EXPECT_EQ(seen.size(), got.size());
  // "link" is reported as an entry, but "link/inside.txt" is absent because the link is not
  // followed.
  EXPECT_EQ(got, (std::set<std::string>{"", ".gitignore", ".git", ".git/HEAD", "a.log", "src",
                                        "src/.hidden", "src/.hidden/x.py", "empty", "elsewhere",
                                        "elsewhere/inside.txt", "link"}));
}

TEST(WalkAll, StopsWhenTheVisitorSaysSo) {
  TempDir dir({{"a/b/c/d.txt", ""}, {"e/f.txt", ""}});
  std::vector<std::string> seen;
  walk_all(dir.path(), [&](std::string_view relative) {
    seen.emplace_back(relative);
    // False is returned at "a/b", which still has "c/d.txt" beneath it. Whether "e" comes before
    // or after "a" is up to the file system, so only the last path seen can be checked.
    return relative != "a/b";
  });
  EXPECT_EQ(seen.back(), "a/b");
}

TEST(WalkAll, SkipsUnreadableDirectories) {
  TempDir dir({{"locked/secret.txt", ""}, {"open.txt", ""}});
  ::chmod((dir / "locked").c_str(), 0);
  // Mode 0 does not keep a superuser out, so the expectation holds only when the walk runs without
  // that privilege.
  testing::UnprivilegedFiles as_user(dir.path());
  auto seen = walk_all_paths(dir.path());
  std::set<std::string> got(seen.begin(), seen.end());
  // The locked directory is itself reported, since its parent can be read; only its contents are
  // missing.
  EXPECT_EQ(got, (std::set<std::string>{"", "locked", "open.txt"}));
}

TEST(WalkIgnoring, ObeysIgnoreFilesOnlyGitignoreInsideAGitTree) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {".gitignore", "build/\n*.log\n!keep.log\n"},
      {".ignore", "notes.txt\n"},
      {".env", "SECRET=1\n"},
      {".venv/lib/x.py", ""},
      {"a.log", ""},
      {"keep.log", ""},
      {"notes.txt", ""},
      {"build/out.py", ""},
      {"src/main.py", ""},
      {"src/.cache/c.py", ""},
      {"src/gen/.gitignore", "*\n!.gitignore\n"},
      {"src/gen/made.py", ""},
      {"src/sub/.ignore", "!notes.txt\n"},
      {"src/sub/notes.txt", ""},
  };
  {
    SCOPED_TRACE("outside a git tree");
    TempDir dir(files);
    // With no repository the `.gitignore` files have no effect, so "a.log" and "build/out.py"
    // stay. The top `.ignore` still drops "notes.txt", and the deeper "!notes.txt" brings back the
    // one in "src/sub".
    EXPECT_EQ(walk_files(dir.path()),
              (std::vector<std::string>{"a.log", "build/out.py", "keep.log", "src/gen/made.py",
                                        "src/main.py", "src/sub/notes.txt"}));
  }
  // An empty marker directory is enough to switch the `.gitignore` rules on. "keep.log" survives
  // "*.log" through the later "!keep.log", and "src/gen/.gitignore" stays out although its own
  // rule re-includes it, because its name is hidden.
  for (const char* marker : {".git/", ".jj/"}) {
    SCOPED_TRACE(marker);
    TempDir dir(files);
    std::filesystem::create_directories(dir / marker);
    EXPECT_EQ(walk_files(dir.path()),
              (std::vector<std::string>{"keep.log", "src/main.py", "src/sub/notes.txt"}));
  }
}

TEST(WalkIgnoring, AppliesRulesOfParentsAndTheRepositoryToASubdirectoryRoot) {
  TempDir dir({{".git/info/exclude", "*.tmp\n"},
               {".gitignore", "project/skip/\n/project/top.txt\n"},
               {".ignore", "*.bak\n"},
               {"home/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n"},
               {"home/global-ignore", "*.glob\n"},
               {"project/a.tmp", ""},
               {"project/b.bak", ""},
               {"project/c.glob", ""},
               {"project/top.txt", ""},
               {"project/skip/x.py", ""},
               {"project/keep/x.py", ""},
               {"project/keep/top.txt", ""}});
  WalkOptions options;
  // The "~" in `excludesFile` has to resolve to this directory for "*.glob" to apply.
  options.settings.home = dir / "home";
  // Each missing file falls to a different source: "a.tmp" to `info/exclude`, "b.bak" to the
  // parent `.ignore`, "c.glob" to the global excludes, "top.txt" and "skip" to the parent
  // `.gitignore`. "/project/top.txt" is anchored to the parent directory, so "keep/top.txt"
  // remains.
  EXPECT_EQ(walk_files(dir / "project", options),
            (std::vector<std::string>{"keep/top.txt", "keep/x.py"}));
  // Read once for many walks, the parents' rules decide the same way.
  options.parents = read_parent_rules(dir / "project", options.settings);
  EXPECT_EQ(walk_files(dir / "project", options),
            (std::vector<std::string>{"keep/top.txt", "keep/x.py"}));
  EXPECT_TRUE(walk_excludes(dir / "project", "a.tmp", options));
  EXPECT_FALSE(walk_excludes(dir / "project", "keep/x.py", options));
}

// Names sort byte-wise within each directory: "a" (then its contents) comes
// before "a-b.txt", and upper case before lower case.
TEST(WalkIgnoring, VisitsInByteOrderAndReportsLinkedFilesAsRegular) {
  TempDir dir({{"b.txt", ""}, {"B.txt", ""}, {"a/z.txt", ""}, {"a-b.txt", ""}, {"dir/in.txt", ""}});
  std::filesystem::create_symlink(dir / "b.txt", dir / "c-link.txt");
  std::filesystem::create_directory_symlink(dir / "dir", dir / "d-link");
  // Sorting whole paths would put "a-b.txt" before "a/z.txt", since "-" is a lower byte than "/";
  // comparing names one directory at a time puts "a" first.
  EXPECT_EQ(walk_files(dir.path()),
            (std::vector<std::string>{"B.txt", "a/z.txt", "a-b.txt", "b.txt", "c-link.txt",
                                      "dir/in.txt"}));
}

TEST(WalkIgnoring, EnterDecidesWhichDirectoriesAreWalked) {
  TempDir dir({{"src/a.py", ""}, {"src/deep/b.py", ""}, {"docs/c.md", ""}, {"top.py", ""}});
  WalkOptions options;
  // The callback gets the whole relative path, so "src/deep" does not equal "src" and is refused.
  // "top.py" is a file and is never asked about.
  options.enter = [](std::string_view relative) { return relative == "src"; };
  EXPECT_EQ(walk_files(dir.path(), options), (std::vector<std::string>{"src/a.py", "top.py"}));
}

// A named path is reached through hidden and ignored components; below a
// named directory, and beside the way to it, the rules apply again.
TEST(WalkIgnoring, NamedPathsAreReachedEvenWhenHiddenOrIgnored) {
  TempDir dir({{".git/HEAD", ""},
               {".gitignore", "build/\n*.log\n"},
               {".flake8", ""},
               {".github/CODEOWNERS", ""},
               {".github/workflows/ci.yml", ""},
               {".github/workflows/.cache/x", ""},
               {".github/workflows/run.log", ""},
               {"build/schema.json", ""},
               {"build/other.json", ""},
               {"src/a.py", ""}});
  WalkOptions options;
  // One hidden file, one directory below a hidden one, and one file inside an ignored directory.
  options.named = {".flake8", ".github/workflows", "build/schema.json"};
  EXPECT_EQ(walk_files(dir.path(), options),
            (std::vector<std::string>{".flake8", ".github/workflows/ci.yml", "build/schema.json",
                                      "src/a.py"}));

  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {".flake8", false},
      {".github/workflows/ci.yml", false},
      {".github/workflows/new.yml", false},  // need not exist
      {".github/workflows/.cache/x", true},
      {".github/workflows/run.log", true},
      {".github/CODEOWNERS", true},
      {"build/schema.json", false},
      {"build/other.json", true},
      {"src/a.py", false},
      {"src/gone.log", true},
      {".env", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(walk_excludes(dir.path(), c.path, options), c.want);
  }
  // The same paths are excluded once they are no longer named, so the verdicts above do come from
  // `named`.
  EXPECT_TRUE(walk_excludes(dir.path(), ".flake8", WalkOptions{}));
  EXPECT_TRUE(walk_excludes(dir.path(), "build/schema.json", WalkOptions{}));
}

TEST(WalkIgnoring, UnreadableDirectoryIsAnErrorNamingIt) {
  TempDir dir({{"src/locked/a.py", ""}, {"b.py", ""}});
  ::chmod((dir / "src/locked").c_str(), 0);
  testing::UnprivilegedFiles as_user(dir.path());
  auto got = walk_files(dir.path());
  // Stops here on a mismatch, because the next check indexes the list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "error: Failed to read directory " + (dir / "src/locked").string() +
                        ": Permission denied (os error 13)");
}

TEST(WalkIgnoring, VisitorErrorStopsTheWalk) {
  TempDir dir({{"a.txt", ""}, {"b.txt", ""}});
  int calls = 0;
  auto status = walk_ignoring(dir.path(), {}, [&](const WalkEntry&) -> Status {
    ++calls;
    return make_error("stop");
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "stop");
  // "a.txt" gets the error, so "b.txt" is never visited.
  EXPECT_EQ(calls, 1);
}

// Judging many paths with the rules of each directory kept gives the
// verdicts of judging each alone, whatever order the paths come in: nested
// ignore files that re-include, a repository nested below the root, hidden
// and ignored directories, and a named path through an ignored one.
TEST(WalkExclusions, KeptRulesGiveTheVerdictsOfEachPathAlone) {
  TempDir dir({{".git/HEAD", ""},
               {".gitignore", "*.log\nout/\n"},
               {"a/.ignore", "!keep.log\nsecret/\n"},
               {"a/b/.gitignore", "*.tmp\n!x.log\n"},
               {"a/b/c/d.py", ""},
               {"a/secret/k.py", ""},
               {"out/gen/o.py", ""},
               {"out/named.py", ""},
               {"sub/.git/HEAD", ""},
               {"sub/.gitignore", "*.py\n"},
               {"sub/in/s.txt", ""}});
  WalkOptions options;
  options.named = {"out/named.py"};
  struct Case {
    const char* path;
    bool want;
  };
  // "a/b/x.log" matches the root's "*.log" but is re-included by "!x.log" in "a/b", while
  // "a/b/c/e.log" has no such exception. "sub/in/s.py" falls to the nested repository's "*.py",
  // which does not touch "a/b/c/d.py". The last path must be judged like "a/b/x.log" despite its
  // "./" and doubled slash.
  const Case cases[] = {
      {"a/b/c/d.py", false},   {"a/b/c/e.log", true},   {"a/b/x.log", false},
      {"a/b/y.tmp", true},     {"a/keep.log", false},   {"a/other.log", true},
      {"a/secret/k.py", true}, {"a/b/c", false},        {"out/gen/o.py", true},
      {"out/named.py", false}, {"out/other.py", true},  {"sub/in/s.txt", false},
      {"sub/in/s.py", true},   {".hidden/f", true},     {"a/.env", true},
      {"top.py", false},       {"./a//b/x.log", false},
  };
  std::vector<std::size_t> order(std::size(cases));
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  for (bool sorted : {true, false}) {
    if (sorted) {
      std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        // Comparing the raw pointers would order by address, not by text.
        return std::string_view(cases[x].path) < std::string_view(cases[y].path);
      });
    } else {
      std::reverse(order.begin(), order.end());
      // Works on the order left by the sorted pass: with 17 cases it runs from sorted position 11
      // down to 0, then jumps to 16 and runs down to 12. Directories are thus left and entered
      // again out of order.
      std::rotate(order.begin(), order.begin() + 5, order.end());
    }
    // A fresh object for each order, so that no rules kept from the sorted pass can help the
    // second one.
    WalkExclusions exclusions(dir.path(), options);
    for (std::size_t i : order) {
      SCOPED_TRACE(cases[i].path);
      // Checking the single-path verdict against the table too shows which of the two is off when
      // they differ.
      EXPECT_EQ(walk_excludes(dir.path(), cases[i].path, options), cases[i].want);
      EXPECT_EQ(exclusions.excludes(cases[i].path), cases[i].want);
    }
  }
}

}  // namespace
}  // namespace vortan::platform
