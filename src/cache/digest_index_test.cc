#include "cache/digest_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

DigestIndex::Entries sample_entries() {
  DigestIndex::Entries entries;
  entries["src/a b.py"] = {.stat = {.device = UINT64_MAX,
                                    .inode = 7,
                                    .size = 3,
                                    .mode = 0100644,
                                    .mtime_ns = 5,
                                    .ctime_ns = -6},
                           .read_ns = 3 * k_second,
                           .digest = k_fake};
  entries["line\nbreak"] = {.stat = {}, .read_ns = 0, .digest = std::string(64, '0')};
  // Paths of every length around the records' 8-byte alignment.
  for (int i = 1; i <= 9; ++i) {
    entries[std::string(static_cast<std::size_t>(i), 'p')] = {.digest = hex_of(std::to_string(i))};
  }
  return entries;
}

TEST(DigestIndex, PersistedFormRoundTripsAndRejectsDamage) {
  const DigestIndex::Entries entries = sample_entries();
  std::string bytes = DigestIndex::format(entries);
  auto back = DigestIndex::parse(bytes);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), entries.size());
  for (const auto& [path, entry] : entries) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(back->contains(path));
    EXPECT_EQ(back->at(path).stat, entry.stat);
    EXPECT_EQ(back->at(path).read_ns, entry.read_ns);
    EXPECT_EQ(back->at(path).digest, entry.digest);
  }

  // The table's first offset, pointed past the records.
  std::string wild = bytes;
  const std::uint64_t far = bytes.size();
  std::memcpy(wild.data() + (bytes.size() - 8 * entries.size()), &far, 8);
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"version 1", "vortan-digests 1\n" + k_fake + " 1 2 3 4 5 6 7 4 a.py\n"},
           {"another version", "vortan-digests 3" + bytes.substr(16)},
           {"empty", ""},
           {"header only, cut short", bytes.substr(0, 20)},
           {"cut short", bytes.substr(0, bytes.size() - 1)},
           {"grown", bytes + std::string(8, '\0')},
           {"offset outside the records", wild},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DigestIndex::parse(c.bytes).has_value());
  }
}

// A persisted index is looked into in place: any path is found, in any
// order, and a damaged file is an empty index whatever is asked of it.
TEST(DigestIndex, PersistedEntriesAreFoundInAnyOrder) {
  TempDir dir;
  const DigestIndex::Entries entries = sample_entries();
  std::vector<std::string> paths;
  for (const auto& [path, entry] : entries) {
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  dir.write(".vortan/digests", DigestIndex::format(entries));
  for (bool reversed : {false, true}) {
    DigestIndex index(dir / ".vortan/digests");
    if (reversed) {
      std::reverse(paths.begin(), paths.end());
    }
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(index.last_digest(path), entries.at(path).digest);
      EXPECT_EQ(index.find(path, entries.at(path).stat).has_value(),
                entries.at(path).read_ns == 3 * k_second)
          << "settled only where read well after its times";
    }
    for (const char* absent : {"", "a", "src", "src/a", "src/a b.pz", "pppppppppp", "zz"}) {
      EXPECT_FALSE(index.last_digest(absent).has_value()) << absent;
    }
  }
  std::string damaged = DigestIndex::format(entries);
  for (std::size_t at = damaged.size() - 8 * entries.size(); at < damaged.size(); at += 8) {
    damaged[at] = 3;  // offsets no record starts at
  }
  dir.write(".vortan/digests", damaged);
  DigestIndex index(dir / ".vortan/digests");
  for (const std::string& path : paths) {
    EXPECT_FALSE(index.last_digest(path).has_value()) << path;
  }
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

// Tasks sharing one listing: each selection of it gets its own content
// digest, also when an earlier selection's digest is remembered.
TEST(DigestIndex, SelectionsOfOneListingKeepTheirOwnDigests) {
  TempDir dir({{"a.py", "A"}, {"b.py", "B"}});
  DigestIndex::Entries entries;
  for (const char* path : {"a.py", "b.py"}) {
    const platform::FileStat stat = stat_of(dir / path);
    entries[path] = {.stat = stat,
                     .read_ns = std::max(stat.mtime_ns, stat.ctime_ns) + 3 * k_second,
                     .digest = hex_of(std::string("index ") + path)};
  }
  dir.write(".vortan/digests", DigestIndex::format(entries));
  DigestIndex index(dir / ".vortan/digests");
  const InputFingerprint both = fingerprint_of(dir.path(), {"*.py"});
  ASSERT_EQ(both.selected.size(), 2U);
  const InputFingerprint a = fingerprint_listing(both.listing, {both.selected[0]}).value();
  const InputFingerprint b = fingerprint_listing(both.listing, {both.selected[1]}).value();
  const std::string whole =
      content_digest({{"a.py", entries["a.py"].digest}, {"b.py", entries["b.py"].digest}});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(digest_contents(dir.path(), both, &index).value(), whole);
    EXPECT_EQ(digest_contents(dir.path(), a, &index).value(),
              content_digest({{"a.py", entries["a.py"].digest}}));
    EXPECT_EQ(digest_contents(dir.path(), b, &index).value(),
              content_digest({{"b.py", entries["b.py"].digest}}));
  }
}

// Whatever stands at the index's place that is not an index of this
// version (the text form of version 1, a file cut short) costs one read of
// each file, after which the files' digests are kept again.
TEST(DigestIndex, ReadDigestsAreKeptForTheNextRunAndDamageMeansEmpty) {
  for (const std::string& before :
       {std::string("vortan-digests 1\n") + k_fake + " 1 2 3 4 5 6 7 4 a.py\n",
        DigestIndex::format(sample_entries()).substr(0, 50)}) {
    TempDir dir(Files{{"a.py", "A"}});
    dir.write(".vortan/digests", before);
    {
      DigestIndex index(dir / ".vortan/digests");
      EXPECT_EQ(digest_contents(dir.path(), fingerprint_of(dir.path(), {"a.py"}), &index).value(),
                content_digest({{"a.py", hex_of("A")}}));
      ASSERT_TRUE(index.save().has_value());
    }
    auto saved = DigestIndex::parse(dir.read(".vortan/digests"));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 1U);
    EXPECT_EQ(saved->at("a.py").digest, hex_of("A"));
    EXPECT_EQ(saved->at("a.py").stat, stat_of(dir / "a.py"));
  }
}

// A run that reads one file again merges its new entry into the persisted
// ones: the file is replaced (never written through in place), every other
// entry is kept as it was, and a run that read nothing leaves the file
// alone.
TEST(DigestIndex, AnEditMergesItsEntriesIntoTheFile) {
  Files files;
  for (const char* path : {"a.py", "a/b.py", "a-b.py", "b.py", "z/y/x.py"}) {
    files.push_back({path, path});
  }
  TempDir dir(files);
  const auto file = dir / ".vortan/digests";
  auto read_all = [&](DigestIndex& index) {
    return digest_contents(dir.path(), fingerprint_of(dir.path(), {"."}), &index).value();
  };
  {
    DigestIndex index(file);
    read_all(index);
    ASSERT_TRUE(index.save().has_value());
  }
  const auto first = DigestIndex::parse(dir.read(".vortan/digests")).value();
  ASSERT_EQ(first.size(), files.size());
  const auto inode = stat_of(file).inode;
  dir.write("a/b.py", "changed");
  {
    DigestIndex index(file);
    read_all(index);
    ASSERT_TRUE(index.save().has_value());
  }
  const auto second = DigestIndex::parse(dir.read(".vortan/digests")).value();
  EXPECT_NE(stat_of(file).inode, inode);
  ASSERT_EQ(second.size(), files.size());
  EXPECT_EQ(second.at("a/b.py").digest, hex_of("changed"));
  EXPECT_EQ(second.at("a/b.py").stat, stat_of(dir / "a/b.py"));
  for (const auto& [path, entry] : first) {
    if (path != "a/b.py") {
      EXPECT_EQ(second.at(path).digest, entry.digest) << path;
    }
  }
  DigestIndex index(file);
  EXPECT_EQ(index.last_digest("a-b.py"), hex_of("a-b.py"));
  EXPECT_EQ(index.last_digest("a/b.py"), hex_of("changed"));
  EXPECT_TRUE(index.save().has_value());
  EXPECT_EQ(dir.read(".vortan/digests"), DigestIndex::format(second)) << "nothing to save";
}

// An index of 100 settled entries, "old/0" to "old/99", each `k_fake`.
const platform::FileStat k_settled{.size = 1, .mode = 0100644, .mtime_ns = 1, .ctime_ns = 1};
const platform::FileStat k_changed{.size = 2, .mode = 0100644, .mtime_ns = 2, .ctime_ns = 2};
constexpr std::int64_t k_read_ns = 10 * k_second;

void write_hundred(const TempDir& dir) {
  DigestIndex::Entries entries;
  for (int i = 0; i < 100; ++i) {
    entries["old/" + std::to_string(i)] = {
        .stat = k_settled, .read_ns = k_read_ns, .digest = k_fake};
  }
  dir.write(".vortan/digests", DigestIndex::format(entries));
}

// A few new entries against a large index go into a delta beside it: the
// index itself is left as it was, the next run reads both (the delta's
// entries over the index's), and its own entries join the delta's.
TEST(DigestIndex, AnEditWritesADeltaThatTheNextRunReads) {
  TempDir dir;
  write_hundred(dir);
  const auto file = dir / ".vortan/digests";
  const std::string before = dir.read(".vortan/digests");
  const auto inode = stat_of(file).inode;
  const std::string b = hex_of("B");
  const std::string c = hex_of("C");
  {
    DigestIndex index(file);
    index.finish("old/5", b, k_changed, k_changed, k_read_ns);
    index.finish("new", c, k_settled, k_settled, k_read_ns);
    ASSERT_TRUE(index.save().has_value());
  }
  EXPECT_EQ(stat_of(file).inode, inode);
  EXPECT_EQ(dir.read(".vortan/digests"), before);
  ASSERT_TRUE(std::filesystem::exists(DigestIndex::delta_file(file)));
  {
    DigestIndex index(file);
    EXPECT_EQ(index.find("old/5", k_changed), b);
    EXPECT_FALSE(index.find("old/5", k_settled).has_value()) << "the delta's entry stands";
    EXPECT_EQ(index.find("new", k_settled), c);
    EXPECT_EQ(index.find("old/6", k_settled), k_fake);
    EXPECT_EQ(index.last_digest("old/5"), b);
    index.finish("old/7", c, k_changed, k_changed, k_read_ns);
    ASSERT_TRUE(index.save().has_value());
  }
  EXPECT_EQ(dir.read(".vortan/digests"), before);
  DigestIndex index(file);
  EXPECT_EQ(index.find("old/5", k_changed), b);
  EXPECT_EQ(index.find("new", k_settled), c);
  EXPECT_EQ(index.find("old/7", k_changed), c);
  EXPECT_EQ(index.find("old/99", k_settled), k_fake);
}

// A delta counts only beside the very index it amends, and whole: one left
// beside another index (the same bytes written anew, as another process's
// merge would), damaged anywhere, or not a plain file, is ignored, and the
// index reads as it is.
TEST(DigestIndex, AStaleDamagedOrForeignDeltaIsIgnored) {
  const std::string b = hex_of("B");
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::filesystem::path&)> spoil;
  };
  auto edit_delta = [](auto change) {
    return [change](const TempDir& dir, const std::filesystem::path& delta) {
      std::string bytes = testing::read_file(delta);
      change(bytes);
      std::filesystem::remove(delta);
      dir.write(delta.lexically_relative(dir.path()).string(), bytes);
    };
  };
  const Case cases[] = {
      {"the index written anew",
       [](const TempDir& dir, const std::filesystem::path&) {
         const std::string bytes = dir.read(".vortan/digests");
         std::filesystem::remove(dir / ".vortan/digests");
         dir.write(".vortan/digests", bytes);
       }},
      {"cut short", edit_delta([](std::string& bytes) { bytes.resize(bytes.size() - 9); })},
      {"another version", edit_delta([](std::string& bytes) { bytes[21] = '9'; })},
      {"another record count", edit_delta([](std::string& bytes) { bytes[64] ^= 1; })},
      {"an offset outside its records",
       edit_delta([](std::string& bytes) { bytes[bytes.size() - 3] = 0x40; })},
      {"a link to a delta",
       [](const TempDir&, const std::filesystem::path& delta) {
         std::filesystem::path moved = delta;
         moved += ".moved";
         std::filesystem::rename(delta, moved);
         std::filesystem::create_symlink(moved.filename(), delta);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_hundred(dir);
    const auto file = dir / ".vortan/digests";
    {
      DigestIndex index(file);
      index.finish("old/5", b, k_changed, k_changed, k_read_ns);
      ASSERT_TRUE(index.save().has_value());
    }
    ASSERT_EQ(DigestIndex(file).find("old/5", k_changed), b);
    c.spoil(dir, DigestIndex::delta_file(file));
    DigestIndex index(file);
    EXPECT_FALSE(index.find("old/5", k_changed).has_value());
    EXPECT_EQ(index.find("old/5", k_settled), k_fake);
    EXPECT_EQ(index.find("old/6", k_settled), k_fake);
  }
}

// Once the new entries outgrow their share of the index, the index, the
// delta and the new entries are merged into a new index, and the delta goes.
TEST(DigestIndex, ADeltaPastItsShareIsMergedIntoTheIndex) {
  TempDir dir;
  write_hundred(dir);
  const auto file = dir / ".vortan/digests";
  const std::string b = hex_of("B");
  {
    DigestIndex index(file);
    index.finish("old/5", b, k_changed, k_changed, k_read_ns);
    ASSERT_TRUE(index.save().has_value());
  }
  const auto inode = stat_of(file).inode;
  {
    DigestIndex index(file);
    for (int i = 0; i < 100 / static_cast<int>(DigestIndex::k_delta_share) + 1; ++i) {
      index.finish("new/" + std::to_string(i), b, k_settled, k_settled, k_read_ns);
    }
    ASSERT_TRUE(index.save().has_value());
  }
  EXPECT_NE(stat_of(file).inode, inode);
  EXPECT_FALSE(std::filesystem::exists(DigestIndex::delta_file(file)));
  auto merged = DigestIndex::parse(dir.read(".vortan/digests")).value();
  EXPECT_EQ(merged.size(), 100U + 100 / DigestIndex::k_delta_share + 1);
  EXPECT_EQ(merged.at("old/5").digest, b);
  EXPECT_EQ(merged.at("old/5").stat, k_changed);
  EXPECT_EQ(merged.at("new/0").digest, b);
  EXPECT_EQ(merged.at("old/6").digest, k_fake);
}

// Past `k_kept_unused` entries, a save keeps only those this process used or
// stored.
TEST(DigestIndex, ASaveOfALargeIndexDropsWhatThisRunDidNotUse) {
  TempDir dir;
  DigestIndex::Entries entries;
  const platform::FileStat settled{.size = 1, .mode = 0100644, .mtime_ns = 1, .ctime_ns = 1};
  for (std::size_t i = 0; i < DigestIndex::k_kept_unused; ++i) {
    entries["old/" + std::to_string(i)] = {
        .stat = settled, .read_ns = 10 * k_second, .digest = k_fake};
  }
  dir.write(".vortan/digests", DigestIndex::format(entries));
  {
    DigestIndex index(dir / ".vortan/digests");
    EXPECT_TRUE(index.find("old/7", settled).has_value());
    index.finish("new", k_fake, settled, settled, 10 * k_second);
    ASSERT_TRUE(index.save().has_value());
  }
  auto saved = DigestIndex::parse(dir.read(".vortan/digests")).value();
  EXPECT_EQ(saved.size(), 2U);
  EXPECT_TRUE(saved.contains("old/7"));
  EXPECT_TRUE(saved.contains("new"));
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
