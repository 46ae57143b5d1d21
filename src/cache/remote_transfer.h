#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/cache_record.h"
#include "cache/remote_cache.h"
#include "config/config.h"
#include "config/vortan_paths.h"
#include "runner/task_result.h"
#include "util/ed25519.h"

namespace vortan {

// What an action entry carries beyond the remote execution API's fields, in
// a small JSON blob listed among its output files under `k_remote_meta_path`,
// a path that is never written into the project: the layout version, how
// long the run took, and each output's permission bits (in the order of the
// entry's other files sorted by path), and, from a writer holding a signing
// key, the signature of the entry's `signed_statement` ("ed25519:<base64>";
// empty when unsigned). Older readers ignore the signature; servers that
// check every blob an entry names see only one more ordinary blob.
struct RemoteMeta {
  // 1, or 2 for an entry with trees.
  std::int64_t version = 1;
  std::chrono::nanoseconds duration{0};
  std::vector<std::uint32_t> modes;
  std::string signature = {};

  bool operator==(const RemoteMeta&) const = default;
};

// `{"format":"vortan-remote-meta","version":V,"duration_ns":N,"modes":[…]}`,
// with `,"signature":"ed25519:…"` before the closing brace when signed.
std::string format_remote_meta(const RemoteMeta& meta);

// The text a signing writer signs for the entry `entry` stored under `key`
// with metadata `meta`: everything a restore takes from the entry, in one
// versioned form that no two different entries share. Lines end in "\n":
//
//   vortan-signed-entry 1
//   key <action key>
//   exit <exit code, decimal>
//   duration_ns <decimal>
//   stdout <sha256> <size>        ("stdout -" when none was kept)
//   stderr <sha256> <size>        ("stderr -" when none was kept)
//   files <count>
//   file <sha256> <size> <mode, 4 octal digits> <path length in bytes> <path>
//
// one `file` line per output, sorted by path byte-wise, the metadata's own
// blob left out (the signature is inside it); the modes are the metadata's,
// in that order. An entry with trees begins "vortan-signed-entry 2" and
// ends with
//
//   directories <count>
//   directory <sha256> <size> <path length in bytes> <path>
//
// one line per output directory, sorted by path, naming its root tree
// object. Paths are length-prefixed, so no path can forge a line. Pure.
std::string signed_statement(const std::string& key, const ActionResult& entry,
                             const RemoteMeta& meta);

// The metadata in `json`, which must be exactly the form `format_remote_meta`
// writes, of this version; nothing otherwise.
std::optional<RemoteMeta> parse_remote_meta(std::string_view json);

// What a restore may do beyond the entry's own checks.
struct RestorePolicy {
  // Whether the regular file at `path` may be replaced: vortan's record says
  // it left exactly that file there, and it is unchanged since. Any other
  // file in the way keeps the entry from being restored.
  std::function<bool(const std::string& path)> may_replace;
  // Whether the task's inputs select `path`: such a task rewrites its own
  // inputs, and its results are never restored.
  std::function<bool(const std::string& path)> is_input;
  // Whether listing the task's outputs here would leave out `path` because
  // it is ignored (or hidden): an entry naming it is refused, as a local run
  // could not have recorded it. Asked from one thread, in path order.
  std::function<bool(const std::string& path)> listing_skips;
  // With keys here, only an entry signed by one of them is restored.
  std::vector<Ed25519PublicKey> trusted_keys = {};
};

// How a restore ended, when the remote itself did not fail.
struct RestoreOutcome {
  enum class Kind {
    Restored,    // every file is in place: `outputs`
    Absent,      // the server has no entry
    Unusable,    // the entry or one of its blobs is bad: `reason`
    Blocked,     // restoring would replace a file vortan did not leave: `reason`
    LocalFault,  // the project's state directory cannot hold the download
    Untrusted,   // keys are trusted and none of them signed the entry: `reason`
  };
  Kind kind = Kind::Absent;
  std::vector<RecordedOutput> outputs;
  std::string reason;
  // How long the run that produced a restored entry took.
  std::chrono::nanoseconds produced_in{0};
  // How long the server took to answer the lookup of the entry.
  std::chrono::nanoseconds lookup_time{0};
  // What the run that made a restored entry printed, when it kept any.
  std::optional<BlobDigest> stdout_digest = std::nullopt;
  std::optional<BlobDigest> stderr_digest = std::nullopt;
};

// The output a restored entry kept (`outcome`'s digests), read back through
// `.vortan/staging` below `root` as captured output, at most `limit` bytes
// of each stream; a stream the server lacks, that does not match or is
// larger stays empty. Never fails: the output is only shown. Any thread,
// with its own `remote`.
void fetch_printed_output(RemoteCache& remote, const std::filesystem::path& root,
                          const RestoreOutcome& outcome, std::uint64_t limit, TaskResult& into);

// Whether an entry may name `path` for a task declaring `outputs`: the
// outputs select it, it is not vortan's state, and each hidden component
// (".git", ".env") is one that an output names explicitly, as the walk that
// lists outputs enters hidden directories only when named. Pure.
bool may_restore_path(const std::vector<std::string>& outputs, std::string_view path);

// Looks up `key` on `remote` and, on a hit, restores the entry's files into
// the project at `root`: every blob is downloaded into `.vortan/staging`
// and checked against its digest, and only when all arrived whole (and the
// entry's claims, added with an overflow check, come to no more than the
// free space) are they given their modes and moved into place, the
// directories on the way made or entered from `root` without following a
// link. Each path must hold what it held when the restore was decided
// (nothing, or the file `policy` allowed replacing, by its metadata),
// looked at again at the move: otherwise the outcome is `Blocked`. On
// anything but `Restored`, nothing the user made changed and nothing is
// left behind: files moved in before a late change was found are taken
// back where nothing stood (vortan's own files they replaced stay replaced). Errors are the
// transport's only (refused, time-out, a status other than 2xx or 404). Any thread, with its own
// `remote`.
Result<RestoreOutcome> restore_from_remote(RemoteCache& remote, const std::string& key,
                                           const std::filesystem::path& root,
                                           const TaskConfig& task, const RestorePolicy& policy);

// Whether `entry`, stored under `key`, carries `signer`'s valid signature:
// its metadata blob is read through `.vortan/staging` below `root`. A fault
// of the entry or its metadata is "no"; errors are the transport's only. Any
// thread, with its own `remote`.
Result<bool> is_signed_by(RemoteCache& remote, const std::string& key, const ActionResult& entry,
                          const std::filesystem::path& root, const Ed25519PublicKey& signer);

// Why the results of `outputs` (files below `root`) cannot be shared in a
// form every reader accepts: a link among them (`links`), a path that is not
// valid UTF-8, or more files than an entry may name; nothing when they can.
std::optional<std::string> unshareable_reason(const std::vector<RecordedOutput>& outputs,
                                              const std::vector<std::string>& links);

// Stores a successful run under `key`: captured standard output and error,
// the metadata (signed with `signing_key` when given) and every one of
// `outputs` (files below `root`) as blobs first, then the action entry
// naming them. Errors: the transport's, or the
// OS error of reading spilled output; an `entry_fault`, with nothing sent,
// for an entry larger than a reader accepts. Any thread, with its own `remote`.
Status upload_to_remote(RemoteCache& remote, const std::string& key,
                        const std::filesystem::path& root,
                        const std::vector<RecordedOutput>& outputs, const TaskResult& result,
                        const Ed25519SecretKey* signing_key = nullptr);

}  // namespace vortan
