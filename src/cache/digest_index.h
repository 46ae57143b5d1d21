#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace vortan {

// A SHA-256 digest in its 32 bytes.
using DigestBytes = std::array<unsigned char, 32>;

// The digest `bytes` as 64 lowercase hex digits.
std::string hex_of(const DigestBytes& bytes);
// Writes `bytes` as 64 lowercase hex digits at `out`.
void put_hex(const DigestBytes& bytes, char* out);

// The SHA-256 of each input file's content, keyed by its path and metadata,
// shared by every task of a run and kept between runs, so that a file is read
// again only when its metadata changed. An entry is stored only when the
// file's metadata was the same before and after reading it, and trusted only
// when the file had been left alone for `k_racy_window` before that read: a
// file system with coarse timestamps could otherwise hide a change.
//
// Any thread: the persisted entries are only read, the new ones and the
// claims are guarded by one mutex per shard of the paths. A file that one
// thread is hashing is claimed, so that another thread that needs it waits
// instead of reading it too.
class DigestIndex {
 public:
  DigestIndex() = default;
  // An index persisted at `file`, read on first use. Missing, unreadable,
  // of another version or corrupt: empty.
  explicit DigestIndex(std::filesystem::path file) : file_(std::move(file)) {}

  DigestIndex(const DigestIndex&) = delete;
  DigestIndex& operator=(const DigestIndex&) = delete;

  // The trusted digest of `relative` while its metadata is `stat`.
  std::optional<std::string> find(const std::string& relative, const platform::FileStat& stat);

  // `find` for many files under one hold of the lock: `found(i, digest)`
  // for each file `file(i)` (its path and metadata) the index vouches for,
  // `i` below `count`. Neither callback may use the index.
  void find_each(
      std::size_t count,
      const std::function<std::pair<const std::string*, const platform::FileStat*>(std::size_t)>&
          file,
      const std::function<void(std::size_t, const DigestBytes&)>& found);

  // The digest last read of `relative`, whatever its metadata: what the file
  // held when a task last looked, for telling which files changed, never
  // for deciding a cache hit.
  std::optional<std::string> last_digest(const std::string& relative);

  // Looks `relative` up, or claims it for the caller to hash (unset, and
  // `claimed` true), or, when another thread is hashing it, waits for that
  // to end and looks again.
  std::optional<std::string> find_or_claim(const std::string& relative,
                                           const platform::FileStat& stat, bool& claimed);

  // `find_or_claim` without the wait: `busy` when another thread is hashing
  // `relative`; `found` sets `digest`.
  enum class Claim { found, claimed, busy };
  Claim try_claim(const std::string& relative, const platform::FileStat& stat, std::string& digest);

  // Ends a claim: stores `digest` of the content read between `before` and
  // `after` (its metadata as examined through the open file) at `read_ns`
  // (wall clock), unless the two differ. `digest` unset: the read failed.
  void finish(const std::string& relative, const std::optional<std::string>& digest,
              const platform::FileStat& before, const platform::FileStat& after,
              std::int64_t read_ns);

  // Keeps the entries, if any changed, for the next run. While the new
  // entries are few against the file it was opened with, they go into a
  // delta beside it (`<file>-delta`, replaced by rename), which names the
  // file it amends and is read with it; otherwise the persisted entries,
  // the delta's and this process's new ones are merged in one pass into a
  // file that replaces it atomically, and the delta goes. A concurrent
  // writer's entries may be lost, which only costs a read. Entries not used
  // by this process are dropped by that merge once there are more than
  // `k_kept_unused`, and force it when they are a good share of the file.
  Status save();

  static constexpr std::size_t k_kept_unused = 200'000;
  // A delta of more than this share of the file it amends is merged into it.
  static constexpr std::size_t k_delta_share = 8;
  // Where the delta of an index persisted at `file` lies.
  static std::filesystem::path delta_file(const std::filesystem::path& file);

  // The persisted form of `entries` and back; exposed for tests. `parse`
  // reads the whole file, as no lookup does.
  struct Entry {
    platform::FileStat stat{};
    std::int64_t read_ns = 0;
    std::string digest{};  // 64 lowercase hex digits
    bool used = false;
  };
  using Entries = std::unordered_map<std::string, Entry>;
  static std::string format(const Entries& entries);
  static std::optional<Entries> parse(std::string_view bytes);

  // An entry as it is kept: the digest in its 32 bytes.
  struct Digest {
    platform::FileStat stat{};
    std::int64_t read_ns = 0;
    DigestBytes sha256{};
  };

 private:
  // The entries this process stored and the claims on files being hashed,
  // for the paths that hash to one shard: threads hashing different files
  // seldom wait for one another's lock.
  struct Shard {
    std::mutex mutex;
    std::condition_variable released;
    // Newer than any persisted entry for the same path.
    std::unordered_map<std::string, Digest> added;
    std::unordered_set<std::string> claimed;
  };
  // Few enough that a save may hold every lock at once (thread checkers
  // follow at most 64 held locks).
  static constexpr std::size_t k_shards = 32;
  Shard& shard_of(const std::string& relative);

  // Maps the persisted index and reads its delta, once.
  void load();
  // Reads the delta beside the mapped index into `journal_`, when it
  // amends that very file; any other delta is left unread.
  void load_delta();
  // Writes `newer` (in walk order) as the delta of the mapped index.
  Status save_delta(const std::vector<std::pair<std::string_view, const Digest*>>& newer);
  // The persisted record for `relative`, if there is one. Any thread.
  std::optional<std::size_t> locate(std::string_view relative);
  // The entry for `relative`: one this process stored (the shard's lock
  // held), else the persisted one copied into `stored`, its position in `at`.
  const Digest* entry_locked(Shard& shard, const std::string& relative, Digest& stored,
                             std::optional<std::size_t>* at = nullptr);
  // The entry for `relative` when it vouches for `stat`.
  const Digest* trusted_locked(Shard& shard, const std::string& relative,
                               const platform::FileStat& stat, Digest& stored);

  std::filesystem::path file_;  // empty: kept in memory only
  std::once_flag loaded_;
  std::atomic<bool> changed_{false};
  // The persisted index, looked into where it lies: records in the order a
  // walk visits their paths, and a table of where each starts. Set once by
  // `load`, unchanged after (a damaged record sets `broken_` instead).
  platform::MappedFile mapped_;
  std::size_t count_ = 0;
  std::size_t table_ = 0;  // offset of the table in `mapped_`
  std::atomic<bool> broken_{false};
  // The entries of the delta that amends the mapped index, newer than its
  // records; set once by `load`, unchanged after.
  std::unordered_map<std::string, Digest> journal_;
  // Set once this process replaced the file it mapped: a delta of the
  // mapped one would amend a file no longer there.
  bool replaced_ = false;
  // Where the last look-up ended: a walk asks for paths in record order, so
  // the next one is usually the record after it. A hint only.
  std::atomic<std::size_t> cursor_{0};
  // Which persisted records this process used, by position.
  std::unique_ptr<std::atomic<bool>[]> used_;
  std::array<Shard, k_shards> shards_;
  std::mutex save_mutex_;
};

}  // namespace vortan
