#include "cache/fingerprint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "testing/deep_tree.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

namespace vortan {
namespace {

using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// The digest computed by hand: for each selected file in the order given,
// its path (length first) and then the hex SHA-256 of its bytes.
std::string expected_digest(const Files& files) {
  Sha256 digest = std::move(Sha256::create().value());
  for (const auto& [path, contents] : files) {
    digest.update_counted(path);
    digest.update(*sha256_hex(contents));
  }
  return *digest.finish_hex();
}

std::string fingerprint(const std::filesystem::path& root, const std::vector<std::string>& inputs,
                        bool prune = true) {
  auto digest = compute_fingerprint(
      root, inputs, FingerprintOptions{.settings = {}, .prune = prune, .now = std::nullopt});
  return digest.has_value() ? *digest : "error: " + digest.error().message;
}

constexpr const char* k_empty_digest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Fingerprint, HashesPathsAndContentsInSortedWalkOrder) {
  TempDir dir({{"src/b.py", "B"},
               {"src/a.py", "A"},
               {"src/sub/c.py", "C"},
               {"src/notes.txt", "n"},
               {"src/.hidden.py", "h"},
               {"src/sub-x.py", "X"},
               {"README.md", "r"}});
  // A file name that is not UTF-8 is hashed with U+FFFD in its place.
  dir.write("src/\xFF.py", "F");
  EXPECT_EQ(fingerprint(dir.path(), {"src/**/*.py"}),
            expected_digest({{"src/a.py", "A"},
                             {"src/b.py", "B"},
                             {"src/sub/c.py", "C"},
                             {"src/sub-x.py", "X"},
                             {"src/\xEF\xBF\xBD.py", "F"}}));
}

TEST(Fingerprint, InputsSelectFilesByGlobOrByPath) {
  TempDir dir({{"pyproject.toml", "p"},
               {"x.py", "x"},
               {"src/a.py", "a"},
               {"src/deep/b.txt", "b"},
               {"srcs/z.py", "z"},
               {"tests/t.py", "t"}});
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"directory with slash", {"src/"}, {{"src/a.py", "a"}, {"src/deep/b.txt", "b"}}},
      {"directory", {"src"}, {{"src/a.py", "a"}, {"src/deep/b.txt", "b"}}},
      {"dot-slash file", {"./x.py"}, {{"x.py", "x"}}},
      {"exact file only at the top", {"pyproject.toml"}, {{"pyproject.toml", "p"}}},
      {"the whole project",
       {"."},
       {{"pyproject.toml", "p"},
        {"src/a.py", "a"},
        {"src/deep/b.txt", "b"},
        {"srcs/z.py", "z"},
        {"tests/t.py", "t"},
        {"x.py", "x"}}},
      {"glob at every depth",
       {"*.py"},
       {{"src/a.py", "a"}, {"srcs/z.py", "z"}, {"tests/t.py", "t"}, {"x.py", "x"}}},
      {"a file matched twice counts once",
       {"src/*.py", "src/a.py", "./src/"},
       {{"src/a.py", "a"}, {"src/deep/b.txt", "b"}}},
      {"alternatives", {"{src,tests}/*.py"}, {{"src/a.py", "a"}, {"tests/t.py", "t"}}},
      {"nothing selected", {"docs/*.md", "missing/"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint(dir.path(), c.inputs), expected_digest(c.want));
  }
  EXPECT_EQ(fingerprint(dir.path(), {"nothing-here/*.py"}), k_empty_digest);
}

// A task's declared outputs never count as its inputs, whichever rule
// selects them on either side.
TEST(Fingerprint, DeclaredOutputsAreLeftOutOfTheInputs) {
  auto selector = InputSelector::compile({".", "dist/app.whl"}, {"db.sqlite3", "dist/", "*.log"});
  ASSERT_TRUE(selector.has_value()) << selector.error().message;
  const std::pair<const char*, bool> cases[] = {
      {"src/a.py", true},      {"db.sqlite3", false},   {"data/db.sqlite3", true},
      {"dist/app.whl", false}, {"dist/x/y.txt", false}, {"distant/a.py", true},
      {"logs/run.log", false}, {"run.log.txt", true},
  };
  for (const auto& [path, selected] : cases) {
    EXPECT_EQ(selector->selects(path), selected) << path;
  }

  TempDir dir({{"a.py", "a"}, {"db.sqlite3", "rows"}});
  FingerprintOptions options{.settings = {}, .prune = true, .now = std::nullopt};
  auto with_outputs = take_fingerprint(dir.path(), {"."}, options, {"db.sqlite3"});
  ASSERT_TRUE(with_outputs.has_value()) << with_outputs.error().message;
  EXPECT_EQ(digest_contents(dir.path(), *with_outputs).value(), expected_digest({{"a.py", "a"}}));
}

// An input that names a hidden or ignored file or directory reads it; globs
// and what lies below a named directory keep skipping such entries.
TEST(Fingerprint, NamedInputsAreReadEvenWhenHiddenOrIgnored) {
  TempDir dir({{".git/HEAD", ""},
               {".gitignore", "build/\n"},
               {".flake8", "f"},
               {".github/workflows/ci.yml", "c"},
               {".github/workflows/.local.yml", "l"},
               {"build/schema.json", "s"},
               {"build/other.json", "o"}});
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    Files want;
  };
  const Case cases[] = {
      {"hidden file", {".flake8"}, {{".flake8", "f"}}},
      {"hidden directory", {".github/workflows/"}, {{".github/workflows/ci.yml", "c"}}},
      {"file in an ignored directory", {"build/schema.json"}, {{"build/schema.json", "s"}}},
      {"globs skip them", {"*.yml", "*.json", "*8"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint(dir.path(), c.inputs), expected_digest(c.want));
    EXPECT_EQ(fingerprint(dir.path(), c.inputs, false), expected_digest(c.want));
  }
}

TEST(Fingerprint, RenamingAFileChangesIt) {
  TempDir dir(Files{{"src/a.py", "same"}});
  std::string before = fingerprint(dir.path(), {"src/"});
  std::filesystem::rename(dir / "src/a.py", dir / "src/b.py");
  EXPECT_NE(fingerprint(dir.path(), {"src/"}), before);
}

// Pruning only skips directories that hold no selected file, so every input
// set must give the digest of a walk through the whole tree, with ignore files
// above the entered directories still in force.
TEST(Fingerprint, PrunedWalkEqualsFullWalk) {
  TempDir dir({{".git/HEAD", ""},
               {".gitignore", "src/generated/\n*.log\n"},
               {".ignore", "src/app/local_*.py\n"},
               {"src/app/main.py", "m"},
               {"src/app/local_x.py", "l"},
               {"src/app/run.log", "log"},
               {"src/generated/g.py", "g"},
               {"src/app/sub/.gitignore", "skip.py\n"},
               {"src/app/sub/skip.py", "s"},
               {"src/app/sub/keep.py", "k"},
               {"tests/test_a.py", "t"},
               {"docs/index.md", "d"},
               {"build/out.py", "o"}});
  const std::vector<std::vector<std::string>> input_sets = {
      {"src/app/**/*.py"},
      {"src/"},
      {"*.py"},
      {"src/app/sub/*.py", "tests/"},
      {"src/generated/*.py"},
      {"./src/app/sub/keep.py"},
      {"docs/*.md", "pyproject.toml"},
  };
  for (const auto& inputs : input_sets) {
    SCOPED_TRACE(inputs.front());
    EXPECT_EQ(fingerprint(dir.path(), inputs, true), fingerprint(dir.path(), inputs, false));
  }
  EXPECT_EQ(fingerprint(dir.path(), {"src/app/**/*.py"}),
            expected_digest({{"src/app/main.py", "m"}, {"src/app/sub/keep.py", "k"}}));
}

// Inputs that all name files are listed by looking at each file instead of
// walking their directories; the result is the walk's, order included
// ("a/b.py" before "a.c", as the walk enters "a" first).
TEST(Fingerprint, NamedFilesGiveTheWalksListing) {
  TempDir dir({{".git/HEAD", ""},
               {".gitignore", "ignored/\n"},
               {"a/b.py", "b"},
               {"a.c", "c"},
               {"a-b.txt", "t"},
               {"ignored/x.py", "x"},
               {".env", "e"},
               {"target.py", "target"}});
  ASSERT_EQ(::symlink("target.py", (dir / "link.py").c_str()), 0);
  ASSERT_EQ(::symlink("missing.py", (dir / "dangling.py").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "linked").c_str()), 0);
  const std::vector<std::vector<std::string>> input_sets = {
      {"linked/b.py", "a.c"},  // through a link to a directory
      {"linked", "linked/b.py"},
      {"a.c", "a-b.txt", "a/b.py"},
      {"ignored/x.py", ".env", "missing.py", "a/nope/deeper.py", "a.c/below"},
      {"link.py", "dangling.py", "./a.c", "a.c"},
      {"a/b.py", "a"},  // a named directory: walked
  };
  for (const auto& inputs : input_sets) {
    SCOPED_TRACE(inputs.front());
    EXPECT_EQ(fingerprint(dir.path(), inputs, true), fingerprint(dir.path(), inputs, false));
  }
  EXPECT_EQ(fingerprint(dir.path(), {"a.c", "a-b.txt", "a/b.py"}),
            expected_digest({{"a/b.py", "b"}, {"a-b.txt", "t"}, {"a.c", "c"}}));
  auto without_output =
      take_fingerprint(dir.path(), {"a.c", "a-b.txt"}, FingerprintOptions{}, {"a-b.txt"});
  ASSERT_TRUE(without_output.has_value());
  EXPECT_EQ(without_output->listing->files.size(), 1U);
}

// A selected link retargeted between the walk and the read at something
// that is no regular file is left out, as the walk would have left it out,
// and never read: a named pipe would block and /dev/zero never ends.
TEST(Fingerprint, LinkRetargetedBeforeTheReadIsLeftOut) {
  TempDir dir(Files{{"src/a.py", "A"}, {"src/real.py", "R"}, {"empty/", ""}});
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::filesystem::path target;
  };
  const Case cases[] = {
      {"device", "/dev/zero"}, {"named pipe", dir / "pipe"}, {"directory", dir / "empty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "src/link.py");
    std::filesystem::create_symlink("real.py", dir / "src/link.py");
    auto taken = take_fingerprint(dir.path(), {"src"}, {});
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    ASSERT_EQ(taken->selected.size(), 3u);
    std::filesystem::remove(dir / "src/link.py");
    std::filesystem::create_symlink(c.target, dir / "src/link.py");
    auto content = digest_contents(dir.path(), *taken);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(*content, expected_digest({{"src/a.py", "A"}, {"src/real.py", "R"}}));
  }
}

// A path input outside the root, or through a link to a directory, is
// walked where it leads (with the usual rules there) and hashed under the
// path as written: after the walked tree, in byte order of the inputs, each
// file once however many inputs reach it.
TEST(Fingerprint, InputsBeyondTheWalkCount) {
  TempDir dir(Files{{"proj/src/m.py", "M"},
                    {"shared/a.py", "A"},
                    {"shared/.hidden", "h"},
                    {"shared/sub/b.py", "B"},
                    {"elsewhere/c.py", "C"}});
  std::filesystem::create_directory_symlink("../elsewhere", dir / "proj/lnk");
  const auto root = dir / "proj";
  EXPECT_EQ(
      fingerprint(root, {"lnk", "../shared/sub", "src", "../shared/", "../missing", "lnk/c.py"}),
      expected_digest({{"src/m.py", "M"},
                       {"../shared/a.py", "A"},
                       {"../shared/sub/b.py", "B"},
                       {"lnk/c.py", "C"}}));
  EXPECT_EQ(fingerprint(root, {"lnk/c.py", "../shared/sub/b.py"}),
            expected_digest({{"../shared/sub/b.py", "B"}, {"lnk/c.py", "C"}}));
  // A glob does not leave the tree.
  EXPECT_EQ(fingerprint(root, {"**/*.py"}), expected_digest({{"src/m.py", "M"}}));
}

// A tree far deeper than the descriptors a process may hold, with paths far
// longer than a path may be, fingerprints with 256 descriptors: the deepest
// file first, as "d" sorts before "f".
TEST(Fingerprint, DeepTreeUnderFewDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer passes look for memory faults and races, which a shallower
  // tree shows as well; it is still deeper than the descriptors and a path.
  constexpr std::size_t k_depth = 4'000;
#else
  constexpr std::size_t k_depth = 40'000;
#endif
  const std::vector<std::size_t> levels = {k_depth, k_depth - 1, k_depth / 2, 1, 0};
  TempDir dir;
  testing::make_deep_tree(dir.path(), k_depth, levels);
  std::string got =
      testing::run_with_descriptor_limit(256, [&] { return fingerprint(dir.path(), {"."}); });
  testing::remove_deep_tree(dir.path(), k_depth);
  Files want;
  for (std::size_t level : levels) {
    std::string directory = testing::deep_tree_path(level);
    want.push_back({directory.empty() ? "f" : directory + "/f", std::to_string(level)});
  }
  EXPECT_EQ(got, expected_digest(want));
}

TEST(Fingerprint, ErrorsNameThePatternOrTheFile) {
  TempDir dir(Files{{"src/a.py", "a"}});
  EXPECT_EQ(fingerprint(dir.path(), {"src/[ab"}),
            "error: error parsing glob 'src/[ab': unclosed character class; missing ']'");

  // A selected file that cannot be read. Permissions do not bind root, but
  // reading a process's memory at address 0 fails for everyone.
  if (::geteuid() != 0) {
    ::chmod((dir / "src/a.py").c_str(), 0);
  } else if (std::filesystem::exists("/proc/self/mem")) {
    std::filesystem::remove(dir / "src/a.py");
    std::filesystem::create_symlink("/proc/self/mem", dir / "src/a.py");
  } else {
    GTEST_SKIP() << "no way to make a file unreadable";
  }
  auto digest = compute_fingerprint(dir.path(), {"src/"}, {});
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().message, "Failed to read file: " + (dir / "src/a.py").string());
  ASSERT_NE(digest.error().cause, nullptr);
  EXPECT_NE(digest.error().cause->message.find("os error"), std::string::npos);
}

// Past the files a walk examines itself, the rest are examined by several
// threads after it: each in its place in walk order, with its own metadata.
TEST(Fingerprint, ManyFilesAreEachExaminedInTheirPlace) {
  Files files;
  for (int i = 0; i < 5000; ++i) {
    files.push_back(
        {"d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".py", std::to_string(i)});
  }
  TempDir dir(files);
  auto taken = take_fingerprint(dir.path(), {"."}, {});
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  const auto& listed = taken->listing->files;
  ASSERT_EQ(listed.size(), files.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(listed[i - 1].relative, listed[i].relative);
    }
    ASSERT_EQ(listed[i].stat, *platform::stat_path(dir / listed[i].relative)) << listed[i].relative;
  }
}

// Tasks sharing a listing share its reading: when one file cannot be read,
// every task over it says so, none waits for good on a file the failing
// one had claimed, and what they read is read again afterwards.
TEST(Fingerprint, AFailedReadEndsTheClaimsOfEveryTaskOverTheListing) {
  if (!std::filesystem::exists("/proc/self/mem")) {
    GTEST_SKIP() << "no way to make a file unreadable";
  }
  Files files;
  for (int i = 0; i < 600; ++i) {
    files.push_back({"src/m" + std::to_string(1000 + i) + ".py", std::string(100, 'x')});
  }
  TempDir dir(files);
  std::filesystem::create_symlink("/proc/self/mem", dir / "src/m1300.py.bad");
  auto taken = take_fingerprint(dir.path(), {"src/"}, {});
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  DigestIndex index;
  std::vector<std::optional<std::string>> errors(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto content = digest_contents(dir.path(), *taken, &index, 1 + i % 2);
      errors[i] = content ? std::nullopt : std::optional(content.error().message);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& error : errors) {
    EXPECT_EQ(error, "Failed to read file: " + (dir / "src/m1300.py.bad").string());
  }
  std::filesystem::remove(dir / "src/m1300.py.bad");
  auto again = take_fingerprint(dir.path(), {"src/"}, {});
  ASSERT_TRUE(again.has_value());
  Files want;
  for (const auto& [path, text] : files) {
    want.push_back({path, text});
  }
  EXPECT_EQ(digest_contents(dir.path(), *again, &index).value(), expected_digest(want));
}

}  // namespace
}  // namespace vortan
