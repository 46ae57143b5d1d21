#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/cache_record.h"
#include "cache/remote_cache.h"
#include "config/config.h"
#include "runner/task_result.h"

namespace vortan {

// What an action entry carries beyond the remote execution API's fields, in
// a small JSON blob listed among its output files under `k_remote_meta_path`,
// a path that is never written into the project: the layout version, how
// long the run took, and each output's permission bits (in the order of the
// entry's other files sorted by path).
struct RemoteMeta {
  std::chrono::nanoseconds duration{0};
  std::vector<std::uint32_t> modes;

  bool operator==(const RemoteMeta&) const = default;
};

inline constexpr std::string_view k_remote_meta_path = ".vortan/remote-meta.json";

// `{"format":"vortan-remote-meta","version":1,"duration_ns":N,"modes":[…]}`.
std::string format_remote_meta(const RemoteMeta& meta);

// The metadata in `json`, which must be exactly the form `format_remote_meta`
// writes, of this version; nothing otherwise.
std::optional<RemoteMeta> parse_remote_meta(std::string_view json);

// Looks up `key` on `remote` and, on a hit, restores the entry's files into
// the project at `root`: every blob is downloaded into a temporary file
// beside its target and checked against its digest, and only when all
// arrived whole are they given their modes and renamed into place. Returns
// the restored outputs (path order), or nothing when the server has no entry.
// Errors, after which nothing was restored: the transport's; an entry
// without vortan's metadata or of another version; a file outside `task`'s
// outputs; an exit code `task` does not accept; a blob that does not match
// its digest. Any thread, with its own `remote`.
Result<std::optional<std::vector<RecordedOutput>>> restore_from_remote(
    RemoteCache& remote, const std::string& key, const std::filesystem::path& root,
    const TaskConfig& task);

// Stores a successful run under `key`: captured standard output and error,
// the metadata and every one of `outputs` (files below `root`) as blobs
// first, then the action entry naming them. Errors: the transport's, or the
// OS error of reading spilled output. Any thread, with its own `remote`.
Status upload_to_remote(RemoteCache& remote, const std::string& key,
                        const std::filesystem::path& root,
                        const std::vector<RecordedOutput>& outputs, const TaskResult& result);

}  // namespace vortan
