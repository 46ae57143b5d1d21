/*
 * Turns a sorted list of files into directory objects named by their SHA-256, and turns such
 * objects back into a list of files. For writing, build_trees cuts the list into top-level
 * directories and build_directory recurses through each, formatting and hashing children before
 * their parent, because the parent's text contains their digests. For reading, expand_trees walks
 * down from the roots level by level, checking the bytes of each fetched object against its digest
 * before parse_tree_object sees them. The two directions meet in the JSON text, whose every byte
 * counts towards the digest.
 */
#include "cache/remote_tree.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "cache/remote_cache.h"
#include "util/json.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// Execute bits of owner, group and others; any one of them makes a file executable in the JSON, so
// 0744 does as well as 0755.
constexpr std::uint32_t k_executable_bits = 0111;

// Accepts a name that is exactly one path component, which expand_trees relies on when it joins
// names with "/". The explicit length 2 keeps the NUL in the search set, since a view made from
// the bare literal would end before it.
bool is_safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Whether the names of `nodes` are strictly increasing, byte-wise.
template <class Node>
bool strictly_sorted(const std::vector<Node>& nodes) {
  // Looks for a neighbouring pair that is not increasing. Using >= makes a repeated name count as
  // out of order; lists of zero or one node pass.
  return std::adjacent_find(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
           return a.name >= b.name;
         }) == nodes.end();
}

// Builds the object of the directory whose files are `files[begin, end)`,
// all below `prefix` (which ends in "/"), storing it and those of its
// subdirectories in `built`; returns its digest.
Result<BlobDigest> build_directory(const std::vector<TreeFile>& files, std::size_t begin,
                                   std::size_t end, std::string_view prefix, BuiltTrees& built,
                                   std::unordered_map<std::string, bool>& stored) {
  TreeObject object;
  // The loop has no step of its own: a file moves i by one, a subdirectory moves it past its whole
  // range.
  for (std::size_t i = begin; i < end;) {
    std::string_view rest = std::string_view(files[i].path).substr(prefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      object.files.push_back({std::string(rest), files[i].digest, files[i].mode});
      ++i;
      continue;
    }
    // The paths below one subdirectory are adjacent in byte order.
    std::string below = std::string(prefix) + std::string(rest.substr(0, slash + 1));
    // files[i] itself starts with `below`, so the range holds at least one file and the recursion
    // always gets a shorter problem. The "/" that ends `below` keeps "a-b/f" out of the range for
    // "a/".
    std::size_t last = i;
    while (last < end && files[last].path.starts_with(below)) {
      ++last;
    }
    TRY_ASSIGN(BlobDigest digest, build_directory(files, i, last, below, built, stored));
    object.directories.push_back({std::string(rest.substr(0, slash)), std::move(digest)});
    i = last;
  }
  // Paths sort "a-b/f" before "a/g" ('-' comes before '/'), names sort "a"
  // first.
  auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  // The order is part of the hashed text, so equal directories must list their nodes alike, and
  // parse_tree_object refuses names out of order.
  std::sort(object.files.begin(), object.files.end(), by_name);
  std::sort(object.directories.begin(), object.directories.end(), by_name);
  std::string text = format_tree_object(object);
  TRY_ASSIGN(std::string hash, sha256_hex(text));
  BlobDigest digest{hash, text.size()};
  // Directories with the same content have the same text and hash, so only the first is kept. The
  // map serves as a set: its bool is not read. Children were added during the recursion above,
  // which puts them before this object.
  if (stored.emplace(hash, true).second) {
    built.objects.emplace_back(digest, std::move(text));
  }
  return digest;
}

}  // namespace

// Writes the nodes in the order given, without sorting, so the caller must have sorted them.
// Changing a field, its position or the spacing changes the digest of each object written from
// then on.
std::string format_tree_object(const TreeObject& object) {
  std::string out = R"({"files":[)";
  for (std::size_t i = 0; i < object.files.size(); ++i) {
    const TreeFileNode& file = object.files[i];
    // Doubled braces are fmt's escape for literal ones. The mode is printed in decimal, so 0644
    // appears as 420.
    out += fmt::format(R"({}{{"name":{},"digest":{},"isExecutable":{},)"
                       R"("nodeProperties":{{"unixMode":{}}}}})",
                       i == 0 ? "" : ",", json_quote(file.name), format_digest(file.digest),
                       (file.mode & k_executable_bits) != 0 ? "true" : "false", file.mode);
  }
  out += R"(],"directories":[)";
  for (std::size_t i = 0; i < object.directories.size(); ++i) {
    const TreeDirectoryNode& directory = object.directories[i];
    out += fmt::format(R"({}{{"name":{},"digest":{}}})", i == 0 ? "" : ",",
                       json_quote(directory.name), format_digest(directory.digest));
  }
  return out + "]}";
}

// Checks the limits and shape first, then each node, then the order of names, and gives up at the
// first failure, so no partial object is returned. A missing "files" or "directories" member
// counts as an empty list.
std::optional<TreeObject> parse_tree_object(std::string_view json) {
  Result<JsonValue> document = parse_json(json, JsonLimits{.max_bytes = k_tree_object_limit});
  if (!document || document->kind != JsonValue::Kind::Object) {
    return std::nullopt;
  }
  // A link would be a file of the tree that cannot be restored.
  if (const JsonValue* links = document->find("symlinks");
      links != nullptr && (links->kind != JsonValue::Kind::Array || !links->items.empty())) {
    return std::nullopt;
  }
  TreeObject object;
  if (const JsonValue* files = document->find("files")) {
    if (files->kind != JsonValue::Kind::Array) {
      return std::nullopt;
    }
    object.files.reserve(files->items.size());
    for (const JsonValue& item : files->items) {
      const JsonValue* name = item.find("name");
      const JsonValue* digest = item.find("digest");
      const JsonValue* executable = item.find("isExecutable");
      if (name == nullptr || name->kind != JsonValue::Kind::String || !is_safe_name(name->text) ||
          digest == nullptr ||
          (executable != nullptr && executable->kind != JsonValue::Kind::Bool)) {
        return std::nullopt;
      }
      std::optional<BlobDigest> blob = read_digest(*digest);
      if (!blob) {
        return std::nullopt;
      }
      bool is_executable = executable != nullptr && executable->boolean;
      // isExecutable only supplies a default; a unixMode below replaces it. With isExecutable true
      // and unixMode 420 the result is 0644, not 0755.
      std::uint32_t mode = is_executable ? 0755 : 0644;
      if (const JsonValue* properties = item.find("nodeProperties")) {
        if (properties->kind != JsonValue::Kind::Object) {
          return std::nullopt;
        }
        if (const JsonValue* unix_mode = properties->find("unixMode")) {
          std::optional<std::int64_t> bits = unix_mode->kind == JsonValue::Kind::Number
                                                 ? unix_mode->as_integer(0, 07777)
                                                 : std::nullopt;
          // A unixMode that is present but unusable refuses the object; the default is not used in
          // its place.
          if (!bits) {
            return std::nullopt;
          }
          mode = static_cast<std::uint32_t>(*bits);
        }
      }
      object.files.push_back({name->text, std::move(*blob), mode});
    }
  }
  if (const JsonValue* directories = document->find("directories")) {
    if (directories->kind != JsonValue::Kind::Array) {
      return std::nullopt;
    }
    for (const JsonValue& item : directories->items) {
      const JsonValue* name = item.find("name");
      const JsonValue* digest = item.find("digest");
      if (name == nullptr || name->kind != JsonValue::Kind::String || !is_safe_name(name->text) ||
          digest == nullptr) {
        return std::nullopt;
      }
      std::optional<BlobDigest> tree = read_digest(*digest);
      if (!tree) {
        return std::nullopt;
      }
      object.directories.push_back({name->text, std::move(*tree)});
    }
  }
  // This has to come before the walk below, which depends on both lists being sorted.
  if (!strictly_sorted(object.files) || !strictly_sorted(object.directories)) {
    return std::nullopt;
  }
  // A file and a directory of one name cannot both be restored.
  auto file = object.files.begin();
  // Steps through both lists together, and `file` never moves back, so the cost is linear. With
  // files a, c and directories b, c, the walk skips a, passes b, then finds c in both and refuses.
  for (const TreeDirectoryNode& directory : object.directories) {
    while (file != object.files.end() && file->name < directory.name) {
      ++file;
    }
    if (file != object.files.end() && file->name == directory.name) {
      return std::nullopt;
    }
  }
  return object;
}

Result<BuiltTrees> build_trees(const std::vector<TreeFile>& files) {
  BuiltTrees built;
  // Shared by all top-level directories, so a subtree that occurs under two of them is stored
  // once.
  std::unordered_map<std::string, bool> stored;
  for (std::size_t i = 0; i < files.size();) {
    std::size_t slash = files[i].path.find('/');
    std::string top = files[i].path.substr(0, slash);
    std::string prefix = top + "/";
    // Collects one top-level directory: dist/app, dist/lib/x, out/y gives the ranges [0, 2) and
    // [2, 3). The "/" each path must have makes files[i] match its own prefix, so i advances.
    std::size_t last = i;
    while (last < files.size() && files[last].path.starts_with(prefix)) {
      ++last;
    }
    TRY_ASSIGN(BlobDigest digest, build_directory(files, i, last, prefix, built, stored));
    built.directories.push_back({std::move(top), std::move(digest)});
    i = last;
  }
  return built;
}

// Each round handles one level in two passes: the first checks digests and fetches unknown objects
// in one batch, the second adds their files and queues their subdirectories. An object met again
// is not fetched again, but its files are listed once more under the new path.
Result<std::vector<TreeFile>> expand_trees(const std::vector<RemoteOutputDirectory>& roots,
                                           const TreeFetch& fetch, const TreeLimits& limits) {
  struct Pending {
    std::string path;
    BlobDigest digest;
    std::size_t depth = 0;
  };
  std::vector<Pending> level;
  for (const RemoteOutputDirectory& root : roots) {
    level.push_back({root.path, root.tree_digest, 0});
  }
  // Objects already read, by hash; a shared subtree is fetched once.
  std::unordered_map<std::string, std::pair<std::uint64_t, TreeObject>> known;
  std::vector<TreeFile> files;
  std::size_t directories = 0;
  while (!level.empty()) {
    directories += level.size();
    if (directories > limits.directories) {
      return entry_fault(
          fmt::format("the entry's trees hold more than {} directories", limits.directories));
    }
    std::vector<BlobDigest> wanted;
    for (const Pending& pending : level) {
      // Checked before the fetch, so no object with a larger declared size is asked for.
      if (pending.digest.size_bytes > k_tree_object_limit) {
        return entry_fault("the tree object of '" + pending.path + "' is too large");
      }
      auto found = known.find(pending.digest.hash);
      if (found == known.end()) {
        // The empty object holds the place, so a second occurrence in this same level is not
        // requested twice. It is filled in before the second pass reads it.
        known.emplace(pending.digest.hash, std::pair{pending.digest.size_bytes, TreeObject{}});
        wanted.push_back(pending.digest);
      } else if (found->second.first != pending.digest.size_bytes) {
        // One hash cannot belong to contents of two sizes, so at least one of the digests is
        // wrong.
        return entry_fault("the tree object of '" + pending.path + "' does not match its digest");
      }
    }
    if (!wanted.empty()) {
      TRY_ASSIGN(std::vector<std::string> texts, fetch(wanted));
      // Texts are paired with digests by index below, which needs equal counts. A wrong count is
      // the fetch's failure, not the entry's, hence no entry_fault.
      if (texts.size() != wanted.size()) {
        return make_error("the tree objects fetched are not the ones asked for");
      }
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        TRY_ASSIGN(std::string hash, sha256_hex(texts[i]));
        if (hash != wanted[i].hash || texts[i].size() != wanted[i].size_bytes) {
          return entry_fault("a tree object does not match its digest");
        }
        std::optional<TreeObject> object = parse_tree_object(texts[i]);
        if (!object) {
          return entry_fault("a tree object is malformed");
        }
        known[wanted[i].hash].second = std::move(*object);
      }
    }
    std::vector<Pending> next;
    for (const Pending& pending : level) {
      const TreeObject& object = known[pending.digest.hash].second;
      // Tested before the files are added, so the list never grows past the limit.
      if (files.size() + object.files.size() > limits.files) {
        return entry_fault(fmt::format("the entry's trees hold more than {} files", limits.files));
      }
      for (const TreeFileNode& file : object.files) {
        files.push_back({pending.path + "/" + file.name, file.digest, file.mode});
      }
      // Roots have depth 0. With a limit of 1, "dist/sub" may hold files but no directories; an
      // object at the limit is still read.
      if (!object.directories.empty() && pending.depth + 1 > limits.depth) {
        return entry_fault("the tree of '" + pending.path + "' is too deep");
      }
      // `directories` already includes this level. Shared objects make this check matter: if each
      // object names one child twice, level k has 2^k directories, and 20 small objects stand for
      // 1,048,575 of them, over the default limit.
      if (directories + next.size() + object.directories.size() > limits.directories) {
        return entry_fault(
            fmt::format("the entry's trees hold more than {} directories", limits.directories));
      }
      for (const TreeDirectoryNode& directory : object.directories) {
        next.push_back({pending.path + "/" + directory.name, directory.digest, pending.depth + 1});
      }
    }
    level = std::move(next);
  }
  return files;
}

}  // namespace vortan
