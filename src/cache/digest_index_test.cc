/*
 * Checks the digest index at three levels: its text form, its use by digest_contents over real
 * files in a temporary directory, and its claim and finish calls made directly. Tests that go
 * through a file write or save it first and then open a new index, because an index loads its file
 * at most once. Where a digest must be traced to the index and not to a read, the entry holds a
 * made-up digest that differs from the real one.
 */
#include "cache/digest_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cache/fingerprint.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

namespace vortan {
namespace {

using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t k_second = 1'000'000'000;
const std::string k_fake(64, 'a');

platform::FileStat stat_of(const std::filesystem::path& path) {
  return platform::stat_path(path).value();
}

// The content digest with each file's own digest given.
std::string content_digest(const Files& digests) {
  Sha256 digest = std::move(Sha256::create().value());
  // The pairs are hashed in the order given, so the tests list them in path order to match
  // digest_contents.
  for (const auto& [path, hex] : digests) {
    digest.update_counted(path);
    digest.update(hex);
  }
  return *digest.finish_hex();
}

std::string hex_of(std::string_view bytes) { return *sha256_hex(bytes); }

InputFingerprint fingerprint_of(const std::filesystem::path& root,
                                const std::vector<std::string>& inputs) {
  return take_fingerprint(root, inputs, FingerprintOptions{}).value();
}

TEST(DigestIndex, PersistedFormRoundTripsAndRejectsDamage) {
  DigestIndex::Entries entries;
  // These values strain the format: the largest device number takes 20 digits, the ctime is
  // negative and the path has a space. The next entry has a line break in its path, which parses
  // because the path is taken by its length.
  entries["src/a b.py"] = {.stat = {.device = UINT64_MAX,
                                    .inode = 7,
                                    .size = 3,
                                    .mode = 0100644,
                                    .mtime_ns = 5,
                                    .ctime_ns = -6},
                           .read_ns = 9,
                           .digest = k_fake};
  entries["line\nbreak"] = {.stat = {}, .read_ns = 0, .digest = std::string(64, '0')};
  std::string text = DigestIndex::format(entries);
  auto back = DigestIndex::parse(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2U);
  EXPECT_EQ(back->at("src/a b.py").stat, entries["src/a b.py"].stat);
  EXPECT_EQ(back->at("src/a b.py").read_ns, 9);
  EXPECT_EQ(back->at("line\nbreak").digest, std::string(64, '0'));

  // Seven numbers follow the digest, from device to read time; the final 4 is the length of
  // "a.py".
  const std::string line = k_fake + " 1 2 3 4 5 6 7 4 a.py\n";
  struct Case {
    std::string name;
    std::string text;
  };
  // With a number missing, the 4 is taken as the read time and the parser then meets "a.py" where
  // the length should be. The short digest puts a '1' at offset 64, where a space is required.
  for (const Case& c : std::vector<Case>{
           {"another version", "vortan-digests 2\n" + line},
           {"no header", line},
           {"upper-case digest", "vortan-digests 1\n" + std::string(64, 'A') + line.substr(64)},
           {"short digest", "vortan-digests 1\n" + line.substr(1)},
           {"path longer than said", "vortan-digests 1\n" + k_fake + " 1 2 3 4 5 6 7 9 a.py\n"},
           {"cut short", "vortan-digests 1\n" + line.substr(0, line.size() - 1)},
           {"missing number", "vortan-digests 1\n" + k_fake + " 1 2 3 4 5 6 4 a.py\n"},
           {"empty path", "vortan-digests 1\n" + k_fake + " 1 2 3 4 5 6 7 0 \n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DigestIndex::parse(c.text).has_value());
  }
  // The undamaged line parses under the right header, so the rejections above come from the damage
  // alone.
  EXPECT_TRUE(DigestIndex::parse("vortan-digests 1\n" + line).has_value());
}

// An entry stands in for reading the file only while the file's metadata is
// the one it recorded and the file had been left alone for two seconds when
// it was read.
TEST(DigestIndex, AnEntryIsTrustedOnlyForTheSameSettledMetadata) {
  TempDir dir({{"a.py", "A"}, {"b.py", "B"}});
  const platform::FileStat a = stat_of(dir / "a.py");
  struct Case {
    std::string name;
    platform::FileStat stat;
    std::int64_t read_ns;
    bool trusted;
  };
  // One nanosecond is enough to lose trust, since the whole metadata is compared for equality.
  platform::FileStat moved = a;
  moved.ctime_ns += 1;
  // With t the later of the two times, a read at t + 3 s trusts times up to t + 1 s, which
  // includes t. A read at t + 1 s trusts them only up to t - 1 s, so the file must be read again.
  for (const Case& c : std::vector<Case>{
           {"settled", a, std::max(a.mtime_ns, a.ctime_ns) + 3 * k_second, true},
           {"read within two seconds of a change", a,
            std::max(a.mtime_ns, a.ctime_ns) + 1 * k_second, false},
           {"metadata changed since", moved, std::max(a.mtime_ns, a.ctime_ns) + 3 * k_second,
            false},
       }) {
    SCOPED_TRACE(c.name);
    DigestIndex::Entries entries;
    entries["a.py"] = {.stat = c.stat, .read_ns = c.read_ns, .digest = k_fake};
    dir.write(".vortan/digests", DigestIndex::format(entries));
    DigestIndex index(dir / ".vortan/digests");
    std::string got =
        digest_contents(dir.path(), fingerprint_of(dir.path(), {"*.py"}), &index).value();
    // A trusted entry is used as it stands (here a digest no content has);
    // otherwise the file is read.
    EXPECT_EQ(got,
              content_digest({{"a.py", c.trusted ? k_fake : hex_of("A")}, {"b.py", hex_of("B")}}));
  }
}

TEST(DigestIndex, ReadDigestsAreKeptForTheNextRunAndDamageMeansEmpty) {
  TempDir dir(Files{{"a.py", "A"}});
  // Neither the full text nor the part up to its last line break yields an entry, and the file is
  // not marked as fit for appending, so the save below replaces it whole.
  dir.write(".vortan/digests", "vortan-digests 1\nrubbish");
  {
    DigestIndex index(dir / ".vortan/digests");
    EXPECT_EQ(digest_contents(dir.path(), fingerprint_of(dir.path(), {"a.py"}), &index).value(),
              content_digest({{"a.py", hex_of("A")}}));
    ASSERT_TRUE(index.save().has_value());
  }
  auto saved = DigestIndex::parse(dir.read(".vortan/digests"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->contains("a.py"));
  EXPECT_EQ(saved->at("a.py").digest, hex_of("A"));
  // The entry is stored although the file was written moments ago: finish compares only the
  // metadata before and after the read, and the waiting period is applied at lookup.
  EXPECT_EQ(saved->at("a.py").stat, stat_of(dir / "a.py"));
}

// A run that reads a few files again adds their lines at the end of the
// index instead of writing it whole; a line cut short by a crash costs only
// itself, and lines that pile up are folded into a fresh file.
TEST(DigestIndex, NewReadsAreAddedAtTheEnd) {
  TempDir dir(Files{{"a.py", "A"}, {"b.py", "B"}});
  const auto file = dir / ".vortan/digests";
  // Takes a new fingerprint on each call, so that files written since the last one are seen with
  // their present metadata.
  auto read_all = [&](DigestIndex& index) {
    return digest_contents(dir.path(), fingerprint_of(dir.path(), {"*.py"}), &index).value();
  };
  {
    DigestIndex index(file);
    read_all(index);
    ASSERT_TRUE(index.save().has_value());
  }
  const std::string whole = dir.read(".vortan/digests");
  const auto inode = stat_of(file).inode;

  dir.write("b.py", "B2");
  {
    DigestIndex index(file);
    read_all(index);
    ASSERT_TRUE(index.save().has_value());
  }
  const std::string grown = dir.read(".vortan/digests");
  // An append keeps the inode, and the old text as a prefix. The file is far from the rewrite
  // limit, which for two entries is 2 * 2 + 1024 = 1028 lines.
  EXPECT_EQ(stat_of(file).inode, inode);
  EXPECT_TRUE(grown.starts_with(whole));
  // Both lines for b.py are in the file; parse lets the later one win.
  EXPECT_EQ(DigestIndex::parse(grown)->at("b.py").digest, hex_of("B2"));

  // A crash in the middle of adding a line.
  dir.write(".vortan/digests", grown + k_fake + " 1 2 3");
  {
    DigestIndex index(file);
    // last_digest ignores metadata, so it shows what was loaded whether or not the entries would
    // be trusted.
    EXPECT_EQ(index.last_digest("a.py"), hex_of("A"));
    EXPECT_EQ(index.last_digest("b.py"), hex_of("B2"));
    dir.write("a.py", "A2");
    read_all(index);
    // This save must write the file whole: an appended line would join the unfinished one and make
    // the text unparsable.
    ASSERT_TRUE(index.save().has_value());
  }
  auto mended = DigestIndex::parse(dir.read(".vortan/digests"));
  ASSERT_TRUE(mended.has_value());
  EXPECT_EQ(mended->at("a.py").digest, hex_of("A2"));

  // One file read again and again: the file stays about as long as the
  // index it holds.
  DigestIndex index(file);
  platform::FileStat stat = stat_of(dir / "a.py");
  // No lookup loads the file here, so the first save writes it whole with a.py as the one entry.
  // The limit is then 2 * 1 + 1024 = 1026 lines, and save 1027 writes it whole again. The other 73
  // saves leave 74 entry lines and the header, 75 line breaks; without folding there would be
  // 1101.
  for (int i = 0; i < 1100; ++i) {
    stat.mtime_ns += 1;
    index.finish("a.py", k_fake, stat, stat, stat.mtime_ns);
    ASSERT_TRUE(index.save().has_value());
  }
  const std::string last = dir.read(".vortan/digests");
  EXPECT_LT(std::count(last.begin(), last.end(), '\n'), 1100);
  EXPECT_EQ(DigestIndex::parse(last)->at("a.py").stat, stat);
}

TEST(DigestIndex, AFileThatChangedWhileReadIsNotKept) {
  // Without a file the index lives in memory only, and its lookups read nothing from disk.
  DigestIndex index;
  platform::FileStat before{.device = 1,
                            .inode = 2,
                            .size = 3,
                            .mode = 0100644,
                            .mtime_ns = k_second,
                            .ctime_ns = k_second};
  platform::FileStat after = before;
  after.size = 4;
  bool claimed = false;
  EXPECT_FALSE(index.find_or_claim("f", before, claimed).has_value());
  EXPECT_TRUE(claimed);
  // The read time is well past the waiting period, so only the differing sizes keep the entry out.
  // The call also ends the claim; without it the next find_or_claim for "f" would wait forever on
  // this same thread.
  index.finish("f", k_fake, before, after, 10 * k_second);
  EXPECT_FALSE(index.find("f", before).has_value());
  EXPECT_FALSE(index.find("f", after).has_value());

  EXPECT_FALSE(index.find_or_claim("f", before, claimed).has_value());
  index.finish("f", k_fake, before, before, 10 * k_second);
  EXPECT_EQ(index.find("f", before), k_fake);
}

// Many tasks over one tree on several threads: each gets the same digest,
// and a file claimed by one thread is waited for, never skipped.
TEST(DigestIndex, ConcurrentDigestsOfOneTreeAgree) {
  Files files;
  Files digests;
  // Numbering from 1000 keeps the names equally long, so path order is counting order, as
  // content_digest needs. The sizes run from 0 bytes, for the first file, to below 5000.
  for (int i = 0; i < 600; ++i) {
    std::string path = "src/m" + std::to_string(1000 + i) + ".py";
    std::string text(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
    files.push_back({path, text});
    digests.push_back({path, hex_of(text)});
  }
  TempDir dir(files);
  InputFingerprint fingerprint = fingerprint_of(dir.path(), {"src/"});
  DigestIndex index;
  // Sized before the threads start, because each thread writes its result through a reference to
  // its own element.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::string& slot : got) {
    threads.emplace_back([&] { slot = digest_contents(dir.path(), fingerprint, &index).value(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const std::string& digest : got) {
    EXPECT_EQ(digest, content_digest(digests));
  }
}

}  // namespace
}  // namespace vortan
