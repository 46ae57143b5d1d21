#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {

// The action entry and the addresses it holds, and their JSON form: pure
// values, no transport.

// proto3 JSON allows int64 sizes; a blob size above this is no real file.
inline constexpr std::uint64_t k_max_blob_size = std::numeric_limits<std::int64_t>::max();

// A blob's address: SHA-256 (64 lowercase hex digits) and length.
struct BlobDigest {
  std::string hash;
  std::uint64_t size_bytes = 0;

  bool operator==(const BlobDigest&) const = default;
};

// One file an action produced, by its path relative to the project root.
struct RemoteOutputFile {
  std::string path;
  BlobDigest digest;
  bool is_executable = false;

  bool operator==(const RemoteOutputFile&) const = default;
};

// One directory an action produced, by its path relative to the project
// root, and the tree object (remote_tree.h) that lists what it holds.
struct RemoteOutputDirectory {
  std::string path;
  BlobDigest tree_digest;

  bool operator==(const RemoteOutputDirectory&) const = default;
};

// An action entry, written and read in the JSON form of the remote
// execution API's `ActionResult` (`outputFiles`, `outputDirectories`,
// `exitCode`, `stdoutDigest`, `stderrDigest`), which the common cache
// servers validate.
struct ActionResult {
  std::vector<RemoteOutputFile> output_files;
  std::vector<RemoteOutputDirectory> output_directories = {};
  int exit_code = 0;
  std::optional<BlobDigest> stdout_digest;
  std::optional<BlobDigest> stderr_digest;

  bool operator==(const ActionResult&) const = default;
};

std::string format_action_result(const ActionResult& result);

// Whether an entry may name `path`: relative, in "/"-separated components
// none of which is empty, "." or "..", without NUL.
bool is_safe_relative_path(std::string_view path);

// The proto3 JSON form of `digest` (`{"hash":…,"sizeBytes":"…"}`), and the
// digest such a value holds, when it is one.
std::string format_digest(const BlobDigest& digest);
struct JsonValue;
std::optional<BlobDigest> read_digest(const JsonValue& value);

// The entry in `json`, or nothing when it is malformed: not JSON, a field of
// the wrong type, a digest that is not 64 lowercase hex digits, a path that
// is absolute or climbs out with "..", two files or directories of one
// path. Unknown fields are ignored.
std::optional<ActionResult> parse_action_result(std::string_view json);

// The largest action entry a reader accepts (about 20,000 outputs); a writer
// never stores a larger one.
inline constexpr std::size_t k_action_limit = std::size_t{4} << 20;

}  // namespace vortan
