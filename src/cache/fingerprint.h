#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/digest_index.h"
#include "platform/files.h"
#include "platform/gitignore.h"
#include "platform/walk.h"
#include "util/glob.h"

namespace vortan {

// Which files a task's `inputs` select. An input with a glob metacharacter is
// a whole-path glob; any other input names a path (after normalisation), and
// selects that file or every file beneath that directory. A file that the
// task's declared `outputs` select (by the same rules) is never selected: a
// task that writes into its own inputs would otherwise never be cached.
// Immutable; any thread.
class InputSelector {
 public:
  // Compiles `inputs` less `outputs`; the glob compiler's error for a
  // malformed pattern.
  static Result<InputSelector> compile(const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& outputs = {});

  // Whether the file at `relative` (from the project root) is selected.
  bool selects(std::string_view relative) const;
  // Whether the directory at `relative` could hold a selected file: it lies
  // on the way to, or inside, a named directory or the fixed leading
  // directories of a glob. Every directory when some glob can match anywhere.
  bool may_hold(std::string_view relative) const;
  // The normalised path inputs, which are read even when hidden or ignored
  // themselves.
  const std::vector<std::string>& named_paths() const { return paths_; }
  // Whether every input names a path (no glob).
  bool names_only() const { return names_only_; }

 private:
  GlobSet globs_;
  std::shared_ptr<const InputSelector> outputs_;  // what is never selected; may be null
  std::vector<std::string> paths_;                // normalised path inputs
  std::vector<std::string> roots_;                // directories the walk has to reach
  bool everywhere_ = false;
  bool names_only_ = false;
};

struct FingerprintOptions {
  platform::IgnoreSettings settings;
  // Leave out directories that cannot hold a selected file. The digest is the
  // same either way; this only saves reading them.
  bool prune = true;
  // The wall-clock moment fingerprinting begins, against which files count
  // as too recent for their metadata to be trusted; unset is the real clock.
  std::optional<std::chrono::system_clock::time_point> now;
};

// A file that some input selects: its path from the project root (no
// leading "./") and its metadata, links followed.
struct SelectedFile {
  std::string relative;
  platform::FileStat stat;
  // Reached from a path input that a walk of the root cannot reach (one
  // outside it, or through a link to a directory), not by the walk itself.
  bool beyond_walk = false;
};

// The content digests known for the files of one listing, by file index,
// so that the tasks sharing a listing take each file's digest once between
// them: from the index, or by reading it, whichever task comes first.
struct KnownDigests {
  // What is known of one file. `hashing`: a task of this listing claimed it
  // and is asking the index or reading it; the others wait for the answer.
  enum State : std::uint8_t { open = 0, known = 1, hashing = 2 };

  std::mutex mutex;
  std::condition_variable settled;  // some file left `hashing`
  std::atomic<int> waiting{0};      // threads waiting on `settled`
  // Sized once, on first use (under `mutex`), then never again. A file's
  // digest is set before its state becomes `known`, and never changes after:
  // whoever sees it `known` may read it.
  std::vector<DigestBytes> sha256;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state;
  std::size_t size = 0;  // of `sha256` and `state`, set under `mutex`

  // Whether the digest of `file` is known; whoever holds `mutex` or saw the
  // listing digested may ask.
  bool has(std::uint32_t file) const { return file < size && state[file].load() == known; }
  // Content digests of selections whose every file was known: the same
  // selection has the same digest (tasks over the same files), a few kept.
  std::vector<std::pair<std::vector<std::uint32_t>, std::string>> contents;
};

// Files of one walk in walk order, and when the walk began (nanoseconds
// since the epoch, wall clock).
struct FileListing {
  std::vector<SelectedFile> files;
  std::int64_t started_ns = 0;
  std::shared_ptr<KnownDigests> known = std::make_shared<KnownDigests>();
};

// Metadata closer than this to the start of fingerprinting is not trusted:
// a file system with coarse timestamps may still change the file within the
// same tick.
inline constexpr std::chrono::seconds k_racy_window{2};

// What is known about a task's inputs before any file is opened: the files
// (indices into a listing that may be shared with other tasks) and the two
// digests taken from their metadata.
struct InputFingerprint {
  std::shared_ptr<const FileListing> listing;
  std::vector<std::uint32_t> selected;
  // SHA-256 over each file's length-prefixed relative path and its size.
  std::string paths_digest;
  // SHA-256 over each file's path, device, inode, size, mode, mtime and
  // ctime, then the file count; unset when some file changed within
  // `k_racy_window` of the walk's start.
  std::optional<std::string> stat_digest;
  // The content digest, once some task of the run has established it.
  std::optional<std::string> content_digest;
};

// Walks `root` and lists the files `selector` selects, with their metadata.
// Errors: the walk's, or "Failed to read file: {path}" when a selected file
// cannot be examined. `parents`: the ignore rules above `root` as read
// before for a run's many walks (unset: read now). Any thread.
Result<FileListing> list_selected_files(
    const std::filesystem::path& root, const InputSelector& selector,
    const FingerprintOptions& options,
    const std::shared_ptr<const platform::ParentRules>& parents = nullptr);

// The fingerprint of the files of `listing` at `selected`, in that order.
Result<InputFingerprint> fingerprint_listing(std::shared_ptr<const FileListing> listing,
                                             std::vector<std::uint32_t> selected);

// `list_selected_files` and `fingerprint_listing` for `inputs`, on a walk of
// its own. Errors: a malformed pattern, or those of the walk. Any thread.
Result<InputFingerprint> take_fingerprint(
    const std::filesystem::path& root, const std::vector<std::string>& inputs,
    const FingerprintOptions& options, const std::vector<std::string>& outputs = {},
    const std::shared_ptr<const platform::ParentRules>& parents = nullptr);

// The content digest of `fingerprint`'s files below `root` (see
// `compute_fingerprint`), each file's own digest taken from `index` when its
// metadata there is the same, and read in pieces otherwise (by several
// threads when many files need reading) and kept in `index`. Without an
// index, every file is read. `thread_limit`: how many threads the reading may
// use, this one included (0: as many as the processors this process may run
// on). "Failed to read file: {path}" with the OS error as cause.
Result<std::string> digest_contents(const std::filesystem::path& root,
                                    const InputFingerprint& fingerprint,
                                    DigestIndex* index = nullptr, std::size_t thread_limit = 0);

// The hex SHA-256 of the one file at `relative` below `root` (an absolute
// `relative` names a file anywhere), links followed, through `index` as
// `digest_contents` reads each file; nothing when no regular file stands
// there. "Failed to read file: {path}" with the OS error as cause. Any
// thread.
Result<std::optional<std::string>> file_digest(const std::filesystem::path& root,
                                               const std::string& relative, DigestIndex& index);

// The SHA-256 (64 lowercase hex digits) over the files below `root` that
// `inputs` select, walked with the ignore rules in byte order of names (a
// path input is read even when hidden or ignored itself): for
// each, its relative path (UTF-8, bad bytes as U+FFFD, length-prefixed as
// `Sha256::update_counted`) and then the SHA-256 of its bytes in hex, so that
// one file's digest serves every task that reads it. Errors: a malformed pattern, a walk error, or
// "Failed to read file: {path}" with the OS error as cause. Any thread.
Result<std::string> compute_fingerprint(const std::filesystem::path& root,
                                        const std::vector<std::string>& inputs,
                                        const FingerprintOptions& options);

}  // namespace vortan
