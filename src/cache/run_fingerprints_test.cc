#include "cache/run_fingerprints.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/processors.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::TempDir;

class RunFingerprintsTest : public ::testing::Test {
 protected:
  RunFingerprintsTest()
      : dir_({{"src/a.py", "a"}, {"src/sub/b.py", "b"}, {"tests/t.py", "t"}, {"README.md", "r"}}),
        shared_(dir_.path(), FingerprintOptions{}, {"src/", "./src", "**/*.py", "tests", "."}) {}

  // What the task's own walk gives, for comparison.
  InputFingerprint own(const std::vector<std::string>& inputs) {
    return *take_fingerprint(dir_.path(), inputs, FingerprintOptions{});
  }

  TempDir dir_;
  RunFingerprints shared_;
};

// Different input lists pick their files from one shared walk and get the
// same digests as walks of their own; equal lists (after normalisation)
// share one fingerprint, including a content digest one of them found.
TEST_F(RunFingerprintsTest, OneWalkServesEveryInputList) {
  const std::vector<std::vector<std::string>> lists = {{"src/"}, {"**/*.py"}, {"tests"}, {"."}};
  std::shared_ptr<const FileListing> listing;
  for (const auto& inputs : lists) {
    SCOPED_TRACE(inputs.front());
    auto got = shared_.fingerprint(inputs);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (listing == nullptr) {
      listing = got->listing;
    }
    EXPECT_EQ(got->listing, listing);
    InputFingerprint alone = own(inputs);
    EXPECT_EQ(got->paths_digest, alone.paths_digest);
    EXPECT_EQ(*digest_contents(dir_.path(), *got), *digest_contents(dir_.path(), alone));
  }
  // The run's own inputs, spelt and ordered otherwise, take the whole walk;
  // with an output excluded, not.
  const std::vector<std::string> everything = {"tests", "./src", ".", "**/*.py", "src"};
  for (const std::vector<std::string>& outputs : {std::vector<std::string>{}, {"tests"}}) {
    auto got = *shared_.fingerprint(everything, outputs);
    EXPECT_EQ(got.listing, listing);
    EXPECT_EQ(
        got.paths_digest,
        take_fingerprint(dir_.path(), everything, FingerprintOptions{}, outputs)->paths_digest);
  }

  auto first = *shared_.fingerprint({"src/"});
  EXPECT_FALSE(first.content_digest.has_value());
  shared_.remember_content({"src/"}, {}, first, "content");
  auto again = shared_.fingerprint({"./src", "src/"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->content_digest, "content");
}

// A hidden file named by one task is in the shared walk, but another task
// whose inputs cover it only by a directory walk must not see it.
TEST(RunFingerprints, NamedHiddenFilesCountOnlyForTheTasksThatNameThem) {
  TempDir dir({{"src/a.py", "a"}, {".flake8", "[flake8]"}, {".github/workflows/ci.yml", "on"}});
  const std::vector<std::vector<std::string>> lists = {
      {".flake8"}, {"."}, {".github/"}, {"src/", ".github/workflows/ci.yml"}};
  std::vector<std::string> all;
  for (const auto& inputs : lists) {
    all.insert(all.end(), inputs.begin(), inputs.end());
  }
  RunFingerprints shared(dir.path(), FingerprintOptions{}, all);
  for (const auto& inputs : lists) {
    SCOPED_TRACE(inputs.front());
    auto got = shared.fingerprint(inputs);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    InputFingerprint alone = *take_fingerprint(dir.path(), inputs, FingerprintOptions{});
    EXPECT_EQ(got->paths_digest, alone.paths_digest);
    EXPECT_EQ(got->selected.size(), alone.selected.size());
  }
}

// Files reached only through a path input that leaves the tree (a link to a
// directory, a path outside the root) count for the tasks naming them, not
// for a task whose glob would match their paths.
TEST(RunFingerprints, FilesBeyondTheWalkCountOnlyForTheTasksThatNameThem) {
  TempDir dir({{"proj/src/a.py", "a"}, {"shared/s.py", "s"}, {"elsewhere/e.py", "e"}});
  std::filesystem::create_directory_symlink("../elsewhere", dir / "proj/lnk");
  const auto root = dir / "proj";
  const std::vector<std::vector<std::string>> lists = {
      {"**/*.py"}, {"lnk/"}, {"src", "../shared"}, {"../shared/s.py", "lnk/e.py"}};
  std::vector<std::string> all;
  for (const auto& inputs : lists) {
    all.insert(all.end(), inputs.begin(), inputs.end());
  }
  RunFingerprints shared(root, FingerprintOptions{}, all);
  for (const auto& inputs : lists) {
    SCOPED_TRACE(inputs.front());
    auto got = shared.fingerprint(inputs);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    InputFingerprint alone = *take_fingerprint(root, inputs, FingerprintOptions{});
    EXPECT_EQ(got->paths_digest, alone.paths_digest);
    EXPECT_EQ(*digest_contents(root, *got), *digest_contents(root, alone));
  }
  EXPECT_EQ(shared.fingerprint({"**/*.py"})->selected.size(), 1u);
}

// A command may create files a later task reads: results taken before it
// started are not used afterwards, and nothing is shared while it runs.
TEST_F(RunFingerprintsTest, CommandsEndTheSharing) {
  auto before = *shared_.fingerprint({"src/"});
  shared_.command_started();
  dir_.write("src/new.py", "n");
  auto during = *shared_.fingerprint({"src/"});
  EXPECT_NE(during.listing, before.listing);
  EXPECT_NE(shared_.fingerprint({"src/"})->listing, during.listing);
  shared_.remember_content({"src/"}, {}, during, "stale");
  shared_.command_ended();

  auto after = *shared_.fingerprint({"src/"});
  EXPECT_NE(after.listing, before.listing);
  EXPECT_EQ(after.paths_digest, own({"src/"}).paths_digest);
  EXPECT_FALSE(after.content_digest.has_value());
  EXPECT_EQ(shared_.fingerprint({"src/"})->listing, after.listing);
}

// A task announced as ready uses a walk that began after it became ready,
// commands running or not; one made ready after a command ended (its
// dependency's, say) sees what that command wrote.
TEST_F(RunFingerprintsTest, ReadyTasksShareAWalkTakenSinceTheyBecameReady) {
  shared_.task_ready("lint");
  shared_.task_ready("types");
  shared_.task_ready("format");
  auto lint = *shared_.fingerprint({"src/"}, {}, "lint");
  shared_.command_started();
  auto types = *shared_.fingerprint({"src/", "tests"}, {}, "types");
  EXPECT_EQ(types.listing, lint.listing);
  shared_.remember_content({"src/"}, {}, lint, "read while a command ran");
  // Read after the walk that serves it began: as good as its own read. A
  // caller not announced ready walks and reads on its own meanwhile.
  EXPECT_EQ(shared_.fingerprint({"src/"}, {}, "format")->content_digest,
            "read while a command ran");
  EXPECT_FALSE(shared_.fingerprint({"src/"})->content_digest.has_value());
  dir_.write("src/generated.py", "g");
  shared_.command_ended();

  // Two tasks ready at once after the command: one walk for both.
  shared_.task_ready("test");
  shared_.task_ready("docs");
  auto test = *shared_.fingerprint({"src/"}, {}, "test");
  EXPECT_NE(test.listing, lint.listing);
  EXPECT_EQ(test.paths_digest, own({"src/"}).paths_digest);
  EXPECT_FALSE(test.content_digest.has_value());
  EXPECT_EQ(shared_.fingerprint({"."}, {}, "docs")->listing, test.listing);
  // Still ready from before: the newer walk serves it too.
  EXPECT_EQ(shared_.fingerprint({"src/"}, {}, "types")->listing, test.listing);
}

// The next step of a chain, the only task waiting after a command, lists
// its own inputs instead of every file the run selects; the files it gets
// are those of the tree after the command.
TEST_F(RunFingerprintsTest, ALoneReadyTaskAfterACommandListsOnlyItsOwnInputs) {
  shared_.task_ready("first");
  auto first = *shared_.fingerprint({"src/"}, {}, "first");
  shared_.command_started();
  dir_.write("tests/new.py", "n");
  shared_.command_ended();

  // A task without inputs, taken up beside it, asks for no walk.
  shared_.task_ready("no-inputs");
  shared_.task_ready("second");
  shared_.task_taken("no-inputs");
  auto second = *shared_.fingerprint({"tests/new.py", "README.md"}, {}, "second");
  EXPECT_NE(second.listing, first.listing);
  ASSERT_EQ(second.listing->files.size(), 2U);
  EXPECT_EQ(second.paths_digest, own({"tests/new.py", "README.md"}).paths_digest);
}

// Workers hashing at once share the processors the run may use, each with
// at least its own thread.
TEST_F(RunFingerprintsTest, HashingThreadsAreTheWorkersShareOfTheProcessors) {
  const unsigned processors = platform::usable_processors();
  shared_.set_workers(1);
  EXPECT_EQ(shared_.hashing_threads(), processors);
  shared_.set_workers(2);
  EXPECT_EQ(shared_.hashing_threads(), std::max(1U, processors / 2));
  shared_.set_workers(processors + 1);
  EXPECT_EQ(shared_.hashing_threads(), 1U);
}

TEST_F(RunFingerprintsTest, MalformedInputsFailAlone) {
  RunFingerprints shared(dir_.path(), FingerprintOptions{}, {"src/", "[ab"});
  EXPECT_FALSE(shared.fingerprint({"[ab"}).has_value());
  auto fine = shared.fingerprint({"src/"});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->paths_digest, own({"src/"}).paths_digest);
}

}  // namespace
}  // namespace vortan
