#include "cache/input_list.h"

#include <gtest/gtest.h>

#include <map>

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

// A project of 40 files whose lists are stored with digests `digests` says.
struct ListFixture {
  testing::TempDir dir;
  std::map<std::string, std::string> digests;

  ListFixture() {
    for (int i = 0; i < 40; ++i) {
      dir.write("src/f" + std::to_string(i) + ".py", "x");
      digests["src/f" + std::to_string(i) + ".py"] = std::string(64, 'a');
    }
    std::filesystem::create_directories(dir / ".vortan/cache");
  }
  std::filesystem::path list(const std::string& task) const {
    return dir / (".vortan/cache/" + task + ".inputs");
  }
  std::filesystem::path delta(const std::string& task) const {
    return dir / (".vortan/cache/" + task + ".inputs-delta");
  }
  // Stores task's list for the files as they are now, keyed on `content`.
  std::string store(const std::string& task, const std::string& content,
                    WrittenInputLists* written = nullptr) const {
    auto fingerprint = take_fingerprint(dir.path(), {"src/"}, FingerprintOptions{}).value();
    store_input_list(
        dir.path(), task, fingerprint, [&](const std::string& path) { return digests.at(path); },
        written, content);
    return content + ' ' + fingerprint.paths_digest;
  }
  std::string digest_loaded(const std::string& task, const std::string& path,
                            const std::string& expected = {}) const {
    auto files = load_input_list(dir.path(), task, expected);
    if (!files) {
      return "none";
    }
    for (const FileDigest& file : *files) {
      if (file.path == path) {
        return file.digest;
      }
    }
    return "missing";
  }
};

// One edited file amends the list by a delta beside it and leaves the list
// (and its inode) alone; new paths, or a delta grown past its share, replace
// the list whole and drop the delta.
TEST(InputList, OneChangedDigestIsWrittenAsADelta) {
  ListFixture fx;
  const std::string b(64, 'b');
  const std::string first_key = fx.store("t", std::string(64, '1'));
  const auto first = platform::stat_path(fx.list("t")).value();
  EXPECT_FALSE(platform::entry_exists(fx.delta("t")));

  fx.digests["src/f7.py"] = b;
  const std::string second_key = fx.store("t", std::string(64, '2'));
  EXPECT_EQ(platform::stat_path(fx.list("t")).value(), first) << "the list is not rewritten";
  ASSERT_TRUE(platform::entry_exists(fx.delta("t")));
  EXPECT_LT(platform::stat_path(fx.delta("t")).value().size, first.size / 8);
  EXPECT_EQ(fx.digest_loaded("t", "src/f7.py", second_key), b);
  EXPECT_EQ(fx.digest_loaded("t", "src/f8.py", second_key), std::string(64, 'a'));
  EXPECT_EQ(fx.digest_loaded("t", "src/f7.py", first_key), "none")
      << "a list for other files than the record's is ignored";

  // Back to the first contents: the list alone describes them again.
  fx.digests["src/f7.py"] = std::string(64, 'a');
  fx.store("t", std::string(64, '1'));
  EXPECT_FALSE(platform::entry_exists(fx.delta("t")));
  EXPECT_EQ(fx.digest_loaded("t", "src/f7.py", first_key), std::string(64, 'a'));

  // Many changed digests: folded into a new list.
  for (int i = 0; i < 20; ++i) {
    fx.digests["src/f" + std::to_string(i) + ".py"] = b;
  }
  const std::string many_key = fx.store("t", std::string(64, '3'));
  EXPECT_NE(platform::stat_path(fx.list("t")).value().inode, first.inode);
  EXPECT_FALSE(platform::entry_exists(fx.delta("t")));
  EXPECT_EQ(fx.digest_loaded("t", "src/f3.py", many_key), b);

  // A path added: the list is replaced whole.
  fx.store("t", std::string(64, '4'));
  fx.dir.write("src/new.py", "n");
  fx.digests["src/new.py"] = b;
  fx.digests["src/f30.py"] = b;
  const auto before_add = platform::stat_path(fx.list("t")).value();
  const std::string added_key = fx.store("t", std::string(64, '5'));
  EXPECT_NE(platform::stat_path(fx.list("t")).value().inode, before_add.inode);
  EXPECT_FALSE(platform::entry_exists(fx.delta("t")));
  EXPECT_EQ(fx.digest_loaded("t", "src/new.py", added_key), b);
}

// Each file is replaced by rename, so a store cut short leaves either step's
// files; a delta that amends another list than the one beside it, or that is
// damaged, never lends its digests to it.
TEST(InputList, ADeltaLeftFromAnInterruptedStoreIsNotBelieved) {
  ListFixture fx;
  const std::string b(64, 'b');
  fx.store("t", std::string(64, '1'));
  fx.digests["src/f7.py"] = b;
  const std::string delta_key = fx.store("t", std::string(64, '2'));
  const std::string delta = fx.dir.read(".vortan/cache/t.inputs-delta");

  // Cut short after the new list was written, before its delta was removed.
  fx.dir.write("src/new.py", "n");
  fx.digests["src/new.py"] = std::string(64, 'c');
  fx.digests["src/f7.py"] = std::string(64, 'd');
  const std::string full_key = fx.store("t", std::string(64, '3'));
  fx.dir.write(".vortan/cache/t.inputs-delta", delta);
  EXPECT_EQ(fx.digest_loaded("t", "src/f7.py", full_key), std::string(64, 'd'));
  EXPECT_EQ(fx.digest_loaded("t", "src/f7.py", delta_key), "none");

  // Cut short after the record, before the delta: the list says the old key.
  std::filesystem::remove(fx.delta("t"));
  EXPECT_EQ(fx.digest_loaded("t", "src/f7.py", std::string(64, '9') + " x"), "none");

  // A delta for this list but damaged, or naming a path it does not hold.
  const std::string list = fx.dir.read(".vortan/cache/t.inputs");
  const std::string head = "vortan-inputs-delta 1 " + full_key + "\n" + delta_key + "\n";
  for (const std::string& damaged :
       {head + std::string(64, 'e') + " 8 src/f7.py\n",
        head + std::string(64, 'e') + " 9 src/zz.py\n", head.substr(0, head.size() - 1)}) {
    SCOPED_TRACE(damaged);
    fx.dir.write(".vortan/cache/t.inputs-delta", damaged);
    EXPECT_EQ(fx.digest_loaded("t", "src/f7.py"), "none");
  }
  fx.dir.write(".vortan/cache/t.inputs-delta", head + std::string(64, 'e') + " 9 src/f7.py\n");
  EXPECT_EQ(fx.digest_loaded("t", "src/f7.py", delta_key), std::string(64, 'e'));
}

// Tasks over the same files share one list by hard links; a delta for one of
// them never changes what the others read, and tasks that change alike share
// the delta too.
TEST(InputList, ASharedListStaysRightForEveryTaskSharingIt) {
  ListFixture fx;
  WrittenInputLists written;
  const std::string first_key = fx.store("a", std::string(64, '1'), &written);
  fx.store("b", std::string(64, '1'), &written);
  fx.store("c", std::string(64, '1'), &written);
  const auto shared = platform::stat_path(fx.list("a")).value();
  ASSERT_EQ(platform::stat_path(fx.list("b")).value().inode, shared.inode);

  WrittenInputLists next_run;
  fx.digests["src/f7.py"] = std::string(64, 'b');
  const std::string second_key = fx.store("a", std::string(64, '2'), &next_run);
  fx.store("b", std::string(64, '2'), &next_run);
  EXPECT_EQ(platform::stat_path(fx.list("a")).value().inode, shared.inode);
  EXPECT_EQ(platform::stat_path(fx.delta("a")).value().inode,
            platform::stat_path(fx.delta("b")).value().inode);
  EXPECT_EQ(fx.digest_loaded("b", "src/f7.py", second_key), std::string(64, 'b'));
  EXPECT_EQ(fx.digest_loaded("c", "src/f7.py", first_key), std::string(64, 'a'))
      << "a task that did not run still reads its own list";

  // One of them folds its delta into a list of its own; the others keep theirs.
  for (int i = 0; i < 20; ++i) {
    fx.digests["src/f" + std::to_string(i) + ".py"] = std::string(64, 'c');
  }
  const std::string third_key = fx.store("a", std::string(64, '3'));
  EXPECT_NE(platform::stat_path(fx.list("a")).value().inode, shared.inode);
  EXPECT_EQ(fx.digest_loaded("a", "src/f3.py", third_key), std::string(64, 'c'));
  EXPECT_EQ(fx.digest_loaded("b", "src/f3.py", second_key), std::string(64, 'a'));
  EXPECT_EQ(fx.digest_loaded("b", "src/f7.py", second_key), std::string(64, 'b'));
  EXPECT_EQ(fx.digest_loaded("c", "src/f7.py", first_key), std::string(64, 'a'));
}

}  // namespace
}  // namespace vortan
