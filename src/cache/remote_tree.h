#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cache/remote_entry.h"

namespace vortan {

// An output directory travels as tree objects in the CAS, one per
// directory, in the JSON form of the remote execution API's `Directory`:
//
//   {"files":[{"name":"a.txt","digest":{…},"isExecutable":false,
//              "nodeProperties":{"unixMode":420}}],
//    "directories":[{"name":"sub","digest":{…}}]}
//
// each listing its files and the objects of its subdirectories by digest,
// names sorted byte-wise. An entry names only the root object of each
// output directory, so it stays small whatever the tree holds, and a tree
// object, being addressed by its content, is verified like any blob:
// signing the entry signs every tree below it.

// The largest tree object a reader accepts (about 100,000 files in one
// directory).
inline constexpr std::size_t k_tree_object_limit = std::size_t{16} << 20;

// How far a reader follows the trees of one entry.
struct TreeLimits {
  // Directories deep below an output directory.
  std::size_t depth = 128;
  // Files in all the trees together, and directories (each occurrence of a
  // shared object counts).
  std::size_t files = 4'000'000;
  std::size_t directories = 1'000'000;
};

struct TreeFileNode {
  std::string name;
  BlobDigest digest;
  std::uint32_t mode = 0644;

  bool operator==(const TreeFileNode&) const = default;
};

struct TreeDirectoryNode {
  std::string name;
  BlobDigest digest;

  bool operator==(const TreeDirectoryNode&) const = default;
};

struct TreeObject {
  std::vector<TreeFileNode> files;
  std::vector<TreeDirectoryNode> directories;

  bool operator==(const TreeObject&) const = default;
};

std::string format_tree_object(const TreeObject& object);

// The object in `json`, or nothing when it is malformed or not one vortan
// can restore whole: larger than `k_tree_object_limit`, a name that is
// empty, ".", "..", or holds "/" or NUL, names out of order or repeated
// (within files, within directories, or one of each), a mode beyond 07777,
// or any symbolic link. Unknown fields are ignored.
std::optional<TreeObject> parse_tree_object(std::string_view json);

// A file to restore or share: its path relative to the project root, its
// blob and its permission bits.
struct TreeFile {
  std::string path;
  BlobDigest digest;
  std::uint32_t mode = 0644;

  bool operator==(const TreeFile&) const = default;
};

// Trees ready to be stored: one output directory per top-level directory
// of the files, and every distinct object once, each after the objects of
// its subdirectories (so that none is stored before what it names).
struct BuiltTrees {
  std::vector<RemoteOutputDirectory> directories;
  std::vector<std::pair<BlobDigest, std::string>> objects;
};

// The trees holding `files`, which are sorted by path byte-wise, unique,
// each below a directory (a "/" in its path). Errors: the digest's only.
Result<BuiltTrees> build_trees(const std::vector<TreeFile>& files);

// Fetches the tree objects `digests` (whose sizes are checked to be no more
// than `k_tree_object_limit` first), returning their bytes in that order.
using TreeFetch =
    std::function<Result<std::vector<std::string>>(const std::vector<BlobDigest>& digests)>;

// The files the output directories `roots` hold, read one level at a time
// through `fetch` (each distinct object once), in no particular order. Each
// object is checked against its digest and parsed; its names are joined to
// the directory's path, so every path is as safe as the root's. An
// `entry_fault` for an object that does not match, is malformed or too
// large, and for trees deeper or with more files or directories than
// `limits`; the fetch's errors as they are.
Result<std::vector<TreeFile>> expand_trees(const std::vector<RemoteOutputDirectory>& roots,
                                           const TreeFetch& fetch, const TreeLimits& limits = {});

}  // namespace vortan
