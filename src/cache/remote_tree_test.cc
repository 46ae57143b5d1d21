/*
 * Checks how lists of output files are turned into content-addressed directory objects and back,
 * without a server. An in-memory store stands in for the remote: tests put object texts into it,
 * hand its fetch function to expand_trees, and then look at the files, the errors or the recorded
 * fetch sizes. The parser is also fed JSON directly, so its rules for names, order, modes and
 * digests are checked apart from fetching. Failures are told apart by kind: a bad tree must give
 * an entry fault, while an error from the fetch itself must come back unchanged.
 */
#include "cache/remote_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "cache/remote_cache.h"
#include "util/sha256.h"

namespace vortan {
namespace {

// The hash result is dereferenced unchecked, so a failed hash is not reported as a test failure
// here. The size is the byte count of the same text, which keeps both halves of the digest in
// step.
BlobDigest digest_of(const std::string& bytes) { return {*sha256_hex(bytes), bytes.size()}; }

// A CAS in memory that counts what each fetch asked for.
struct Objects {
  std::map<std::string, std::string> by_hash;
  std::vector<std::size_t> asked;

  // Keyed by hash alone, so adding equal text twice leaves one entry.
  BlobDigest add(const std::string& text) {
    BlobDigest digest = digest_of(text);
    by_hash[digest.hash] = text;
    return digest;
  }
  BlobDigest add(const TreeObject& object) { return add(format_tree_object(object)); }

  TreeFetch fetch() {
    // The function holds a pointer to this store, which must outlive it. Texts are returned in the
    // order of the digests asked for, and one absent blob fails the whole batch.
    return [this](const std::vector<BlobDigest>& digests) -> Result<std::vector<std::string>> {
      // Recorded before the look-up, so a fetch that fails is counted too.
      asked.push_back(digests.size());
      std::vector<std::string> texts;
      for (const BlobDigest& digest : digests) {
        // The claimed size is not compared here. A digest with the right hash and a wrong size
        // still finds its text, which leaves the mismatch for expand_trees to detect.
        auto found = by_hash.find(digest.hash);
        if (found == by_hash.end()) {
          return entry_fault("no such blob");
        }
        texts.push_back(found->second);
      }
      return texts;
    };
  }
};

// Takes a copy, so the caller's order is untouched. Both sides of a comparison go through this
// because only the set of files matters, not the order of expansion.
std::vector<TreeFile> sorted(std::vector<TreeFile> files) {
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// No test stores a blob under this hash. As a file's digest it shows that expansion never fetches
// file contents, since asking for it would fail; as a root's digest it is a missing object.
const BlobDigest k_blob{std::string(64, 'a'), 3};

// Files below several directories go up as trees and come back the same;
// identical subdirectories are one object, stored after what it names and
// fetched once.
TEST(RemoteTree, BuiltTreesExpandToTheSameFiles) {
  // The names are chosen around the bytes next to "/": "out/a-b/f" and "out/a.txt" sort before
  // "out/a/g", although "a" alone sorts before both. Building has to cope with path order
  // differing from the order of names within one directory.
  const std::vector<TreeFile> files = sorted({
      {"out/a.txt", k_blob, 0644},
      {"out/a-b/f", k_blob, 0644},
      {"out/a/g", k_blob, 0644},
      {"out/bin/tool", {std::string(64, 'b'), 9}, 0755},
      {"out/x/same/1", k_blob, 0600},
      {"out/y/same/1", k_blob, 0600},
      {"out-2/deep/er/still/f", {std::string(64, 'c'), 0}, 0644},
      {"out.d/\"quoted\" name", k_blob, 0644},
  });
  auto built = build_trees(files);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  std::vector<std::string> roots;
  for (const auto& directory : built->directories) {
    roots.push_back(directory.path);
  }
  // The roots follow the order of the full paths, where "-" and "." sort before "/". That puts
  // "out-2/" and "out.d/" ahead of "out/", although "out" is the shortest name.
  EXPECT_EQ(roots, (std::vector<std::string>{"out-2", "out.d", "out"}));

  Objects cas;
  std::set<std::string> stored;
  for (const auto& [digest, text] : built->objects) {
    EXPECT_EQ(digest, digest_of(text));
    auto object = parse_tree_object(text);
    ASSERT_TRUE(object.has_value()) << text;
    for (const auto& directory : object->directories) {
      // Checked before this object's own hash is inserted, so a parent uploaded ahead of a child
      // fails here.
      EXPECT_TRUE(stored.contains(directory.digest.hash)) << "stored before what it names";
    }
    EXPECT_TRUE(stored.insert(digest.hash).second) << "stored twice";
    cas.add(text);
  }
  auto expanded = expand_trees(built->directories, cas.fetch());
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message;
  EXPECT_EQ(sorted(*expanded), files);
  // One fetch per level; "x" and "y" are one object, asked for once.
  EXPECT_EQ(cas.asked, (std::vector<std::size_t>{3, 5, 2, 1}));
}

TEST(RemoteTree, ObjectsNeedNoModeAndIgnoreWhatVortanDoesNotUse) {
  // The second file below has no size, executable flag or mode, so it shows the defaults: size 0
  // and mode 0644. The first has only the executable flag, which gives 0755.
  const std::string hash(64, 'a');
  auto object =
      parse_tree_object(R"({"files":[{"name":"run","digest":{"hash":")" + hash +
                        R"(","sizeBytes":3},"isExecutable":true},{"name":"z","digest":{"hash":")" +
                        hash + R"("}}],"symlinks":[],"nodeProperties":{}})");
  ASSERT_TRUE(object.has_value());
  ASSERT_EQ(object->files.size(), 2u);
  EXPECT_EQ(object->files[0].mode, 0755u);
  EXPECT_EQ(object->files[1].mode, 0644u);
  EXPECT_EQ(object->files[1].digest.size_bytes, 0u);
  EXPECT_EQ(parse_tree_object("{}"), TreeObject{});
}

TEST(RemoteTree, RefusesObjectsThatCannotBeRestoredWhole) {
  const std::string digest = R"({"hash":")" + std::string(64, 'a') + R"(","sizeBytes":"1"})";
  // The name is pasted in as raw JSON, quotes included, so a case can pass a number or an escape.
  // Any extra text must begin with its own comma. Directory cases use this too, as both kinds of
  // node carry a name and a digest.
  auto file = [&](const std::string& name, const std::string& extra = "") {
    return R"({"name":)" + name + R"(,"digest":)" + digest + extra + "}";
  };
  auto files = [](const std::string& items) { return R"({"files":[)" + items + "]}"; };
  auto dirs = [](const std::string& items) { return R"({"directories":[)" + items + "]}"; };
  struct Case {
    const char* name;
    std::string json;
  };
  // Each case is a small departure from an accepted object. For example, 4096 is octal 010000, one
  // past the largest mode 07777, and a non-empty list of links is refused although the empty one
  // above is accepted.
  const Case cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"climbs out", files(file(R"("..")"))},
      {"dot", dirs(file(R"(".")"))},
      {"empty name", files(file(R"("")"))},
      {"a path, not a name", files(file(R"("a/b")"))},
      {"absolute", dirs(file(R"("/etc")"))},
      {"NUL", files(file(R"("a\u0000")"))},
      {"name not a string", files(file("1"))},
      {"out of order", files(file(R"("b")") + "," + file(R"("a")"))},
      {"file twice", files(file(R"("a")") + "," + file(R"("a")"))},
      {"directory twice", dirs(file(R"("a")") + "," + file(R"("a")"))},
      {"file and directory of one name",
       R"({"files":[)" + file(R"("a")") + R"(],"directories":[)" + file(R"("a")") + "]}"},
      {"a link", R"({"symlinks":[{"name":"l","target":"/etc"}]})"},
      {"links not an array", R"({"symlinks":{}})"},
      {"mode beyond 07777", files(file(R"("a")", R"(,"nodeProperties":{"unixMode":4096})"))},
      {"mode a string", files(file(R"("a")", R"(,"nodeProperties":{"unixMode":"420"})"))},
      {"executable not a bool", files(file(R"("a")", R"(,"isExecutable":1)"))},
      {"bad digest", R"({"files":[{"name":"a","digest":{"hash":"abc"}}]})"},
      {"no digest", R"({"directories":[{"name":"a"}]})"},
      {"files not an array", R"({"files":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_tree_object(c.json).has_value()) << c.json;
  }
}

// A server can make up any tree; each of these is an entry fault before a
// single output file is planned.
TEST(RemoteTree, HostileTreesAreEntryFaults) {
  // Small enough to be exceeded by a handful of objects, so the cases stay quick to build.
  const TreeLimits small{.depth = 4, .files = 10, .directories = 20};
  struct Case {
    const char* name;
    std::function<std::vector<RemoteOutputDirectory>(Objects&)> make;
  };
  const Case cases[] = {
      {"object missing",
       [](Objects&) {
         return std::vector<RemoteOutputDirectory>{{"out", k_blob}};
       }},
      {"object not matching its digest",
       [](Objects& cas) {
         BlobDigest real = cas.add(TreeObject{});
         // The replacement stays under the old hash, so the fetch succeeds and only a check of the
         // returned text against its digest can notice.
         cas.by_hash[real.hash] = R"({"files":[]})";
         return std::vector<RemoteOutputDirectory>{{"out", real}};
       }},
      {"size claimed wrong",
       [](Objects& cas) {
         BlobDigest real = cas.add(TreeObject{});
         real.size_bytes += 1;
         return std::vector<RemoteOutputDirectory>{{"out", real}};
       }},
      {"object claimed beyond the limit",
       [](Objects& cas) {
         BlobDigest real = cas.add(TreeObject{});
         // Only the claim is large; the stored text is tiny. One byte past the limit is enough to
         // be refused.
         real.size_bytes = k_tree_object_limit + 1;
         return std::vector<RemoteOutputDirectory>{{"out", real}};
       }},
      {"malformed object",
       [](Objects& cas) {
         return std::vector<RemoteOutputDirectory>{
             {"out", cas.add(R"({"files":[{"name":".."}]})")}};
       }},
      {"one object at two sizes",
       [](Objects& cas) {
         BlobDigest leaf = cas.add(TreeObject{});
         BlobDigest liar = leaf;
         // Both children share a hash but not a size, so merging requests by hash alone could hide
         // the false claim.
         liar.size_bytes = 1000;
         BlobDigest root =
             cas.add(TreeObject{.files = {}, .directories = {{"a", leaf}, {"b", liar}}});
         return std::vector<RemoteOutputDirectory>{{"out", root}};
       }},
      {"too deep",
       [](Objects& cas) {
         BlobDigest level = cas.add(TreeObject{});
         // Five wrappers around the leaf make six levels, against a depth limit of 4.
         for (int i = 0; i < 5; ++i) {
           level = cas.add(TreeObject{.files = {}, .directories = {{"d", level}}});
         }
         return std::vector<RemoteOutputDirectory>{{"out", level}};
       }},
      {"files multiplied through a shared subtree",
       [](Objects& cas) {
         BlobDigest level = cas.add(TreeObject{.files = {{"f", k_blob, 0644}}, .directories = {}});
         // Each round doubles the paths to the one file: 2, 4, 8, then 16, over the limit of 10,
         // though only five objects are stored. Counting distinct objects would miss this.
         for (int i = 0; i < 4; ++i) {
           level = cas.add(TreeObject{.files = {}, .directories = {{"a", level}, {"b", level}}});
         }
         return std::vector<RemoteOutputDirectory>{{"out", level}};
       }},
      {"directories multiplied",
       [](Objects& cas) {
         BlobDigest leaf = cas.add(TreeObject{});
         std::vector<TreeDirectoryNode> many;
         // Twenty-six names for one empty leaf exceed the limit of 20 directories with just two
         // stored objects.
         for (char c = 'a'; c <= 'z'; ++c) {
           many.push_back({std::string(1, c), leaf});
         }
         return std::vector<RemoteOutputDirectory>{
             {"out", cas.add(TreeObject{.files = {}, .directories = many})}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, so no object left by an earlier one can satisfy a fetch.
    Objects cas;
    auto roots = c.make(cas);
    auto expanded = expand_trees(roots, cas.fetch(), small);
    ASSERT_FALSE(expanded.has_value());
    EXPECT_TRUE(is_entry_fault(expanded.error())) << expanded.error().message;
  }
  // Right at the limits, the same shapes are read.
  Objects cas;
  BlobDigest level = cas.add(TreeObject{.files = {{"f", k_blob, 0644}}, .directories = {}});
  // Three doublings give four levels, 8 files and 15 directories counting the root, all within 4,
  // 10 and 20.
  for (int i = 0; i < 3; ++i) {
    level = cas.add(TreeObject{.files = {}, .directories = {{"a", level}, {"b", level}}});
  }
  auto expanded = expand_trees({{"out", level}}, cas.fetch(), small);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message;
  EXPECT_EQ(expanded->size(), 8u);
  EXPECT_EQ(sorted(*expanded).front().path, "out/a/a/a/f");
}

// A fault of the transport is not the entry's: it stays an error of its own
// kind, so the run stops using the remote.
TEST(RemoteTree, TransportErrorsPassThrough) {
  auto expanded = expand_trees(
      {{"out", k_blob}}, [](const std::vector<BlobDigest>&) -> Result<std::vector<std::string>> {
        return make_error("Connection refused");
      });
  ASSERT_FALSE(expanded.has_value());
  EXPECT_FALSE(is_entry_fault(expanded.error()));
  EXPECT_EQ(expanded.error().message, "Connection refused");
}

}  // namespace
}  // namespace vortan
