#include "cache/digest_index.h"

#include <algorithm>
#include <cstring>

#include "cache/fingerprint.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// The persisted index, in this machine's byte order:
//
//   header  "vortan-digests 2" (16 bytes), record count (u64), offset of the
//           table (u64)
//   records one per path, each at a multiple of 8 bytes: the SHA-256 (32
//           bytes), device, inode, size (u64), mtime, ctime, read time (i64,
//           nanoseconds), mode (u32), path length (u32), the path, zeros to
//           the next multiple of 8
//   table   the offset of each record (u64), in the order a walk visits the
//           paths: component by component, each in byte order
//
// A file of any other shape (the text form of version 1 included) is an
// empty index; a record whose offsets point outside the records ends the
// use of the file, never a read beyond it.
//
// The delta beside it holds the entries stored since, newer than the
// index's own:
//
//   header  "vortan-digests-delta 1\n" and a zero (24 bytes), then the
//           amended index as examined when mapped: device, inode, size
//           (u64), mtime, ctime (i64, nanoseconds), record count (u64)
//   entries an index of the layout above, of the entries alone
//
// A delta that names another file than the index beside it (one merged
// or replaced since, or a copy), or is damaged anywhere, is ignored whole:
// it costs reads, never a wrong digest.
constexpr std::string_view k_magic = "vortan-digests 2";
constexpr std::string_view k_delta_magic = "vortan-digests-delta 1\n";
constexpr std::size_t k_delta_header_size = 72;
constexpr std::size_t k_header_size = 32;
constexpr std::size_t k_record_size = 88;  // before the path
// Far beyond any project's index; a larger file is not ours.
constexpr std::size_t k_file_limit = std::size_t{1} << 30;
// New bytes are handed to the file in pieces of about this size.
constexpr std::size_t k_write_piece = std::size_t{1} << 20;

template <typename Number>
Number load(const char* at) {
  Number value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename Number>
void store(std::string& out, Number value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// Orders paths as a walk visits them: "/" before any other byte, so that a
// directory's files come before a sibling whose name extends the
// directory's ("a/b" before "a-b").
int walk_compare(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  auto [x, y] =
      std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
  if (x == a.begin() + static_cast<std::ptrdiff_t>(common)) {
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return key(*x) < key(*y) ? -1 : 1;
}

// The bytes of a digest given as 64 lowercase hex digits; false otherwise.
bool bytes_of(std::string_view hex, DigestBytes& bytes) {
  if (!is_hex_digest(hex)) {
    return false;
  }
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return true;
}

// One record of a mapped index, checked to lie within its records.
struct Record {
  std::string_view path;
  const char* fields = nullptr;
};

// The shape of a mapped index: how many records, where the table lies.
// Nothing when `bytes` is not an index of this version.
std::optional<std::pair<std::size_t, std::size_t>> shape_of(std::string_view bytes) {
  if (bytes.size() < k_header_size || !bytes.starts_with(k_magic)) {
    return std::nullopt;
  }
  const auto count = load<std::uint64_t>(bytes.data() + 16);
  const auto table = load<std::uint64_t>(bytes.data() + 24);
  if (table < k_header_size || table > bytes.size() || table % 8 != 0 ||
      (bytes.size() - table) / 8 != count || (bytes.size() - table) % 8 != 0) {
    return std::nullopt;
  }
  return std::pair(static_cast<std::size_t>(count), static_cast<std::size_t>(table));
}

std::optional<Record> record_at(std::string_view bytes, std::size_t table, std::size_t i) {
  const auto offset = load<std::uint64_t>(bytes.data() + table + 8 * i);
  if (offset < k_header_size || offset % 8 != 0 || offset > table ||
      table - offset < k_record_size) {
    return std::nullopt;
  }
  const char* fields = bytes.data() + offset;
  const auto length = load<std::uint32_t>(fields + 84);
  if (length == 0 || table - offset - k_record_size < length) {
    return std::nullopt;
  }
  return Record{std::string_view(fields + k_record_size, length), fields};
}

DigestIndex::Digest digest_of(const Record& record) {
  DigestIndex::Digest entry;
  const char* at = record.fields;
  std::memcpy(entry.sha256.data(), at, entry.sha256.size());
  entry.stat.device = load<std::uint64_t>(at + 32);
  entry.stat.inode = load<std::uint64_t>(at + 40);
  entry.stat.size = load<std::uint64_t>(at + 48);
  entry.stat.mtime_ns = load<std::int64_t>(at + 56);
  entry.stat.ctime_ns = load<std::int64_t>(at + 64);
  entry.read_ns = load<std::int64_t>(at + 72);
  entry.stat.mode = load<std::uint32_t>(at + 80);
  return entry;
}

// The bytes a record of a `path_size`-byte path takes in an index, padded
// so that the next record starts 8-aligned, and its offset in the table.
constexpr std::size_t bytes_in_index(std::size_t path_size) {
  return k_record_size + (path_size + 7) / 8 * 8 + sizeof(std::uint64_t);
}

// Lays out an index of records given in walk order. The bytes gather in
// `out`, which the caller may hand on and empty at any point (`flushed`
// counts what it handed on); the header, whose counts are known only at the
// end, comes from `header`.
class IndexWriter {
 public:
  explicit IndexWriter(std::string& out) : out_(out) { out_.assign(k_header_size, '\0'); }

  void add(std::string_view path, const DigestIndex::Digest& entry) {
    offsets_.push_back(flushed_ + out_.size());
    out_.append(reinterpret_cast<const char*>(entry.sha256.data()), entry.sha256.size());
    const platform::FileStat& s = entry.stat;
    store(out_, s.device);
    store(out_, s.inode);
    store(out_, s.size);
    store(out_, s.mtime_ns);
    store(out_, s.ctime_ns);
    store(out_, entry.read_ns);
    store(out_, s.mode);
    store(out_, static_cast<std::uint32_t>(path.size()));
    out_.append(path);
    out_.resize((out_.size() + 7) / 8 * 8, '\0');
  }

  // Notes that the bytes of `out` were handed on, and empties it.
  void flushed() {
    flushed_ += out_.size();
    out_.clear();
  }

  // Adds the table after the last record.
  void finish() {
    table_ = flushed_ + out_.size();
    for (std::uint64_t offset : offsets_) {
      store(out_, offset);
    }
  }

  std::string header() const {
    std::string header(k_magic);
    store(header, std::uint64_t{offsets_.size()});
    store(header, table_);
    return header;
  }

 private:
  std::string& out_;
  std::vector<std::uint64_t> offsets_;
  std::uint64_t flushed_ = 0;
  std::uint64_t table_ = 0;
};

}  // namespace

void put_hex(const DigestBytes& bytes, char* out) {
  // Both digits of each byte value, side by side.
  static const auto k_pairs = [] {
    std::array<char, 512> pairs{};
    constexpr char k_hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 256; ++i) {
      pairs[2 * i] = k_hex[i >> 4];
      pairs[2 * i + 1] = k_hex[i & 15];
    }
    return pairs;
  }();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::memcpy(out + 2 * i, &k_pairs[2 * std::size_t{bytes[i]}], 2);
  }
}

std::string hex_of(const DigestBytes& bytes) {
  std::string hex(64, '0');
  put_hex(bytes, hex.data());
  return hex;
}

std::string DigestIndex::format(const Entries& entries) {
  std::vector<const Entries::value_type*> sorted;
  for (const auto& item : entries) {
    sorted.push_back(&item);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return walk_compare(a->first, b->first) < 0; });
  std::string out;
  IndexWriter writer(out);
  for (const auto* item : sorted) {
    Digest entry{.stat = item->second.stat, .read_ns = item->second.read_ns};
    if (!bytes_of(item->second.digest, entry.sha256)) {
      continue;
    }
    writer.add(item->first, entry);
  }
  writer.finish();
  out.replace(0, k_header_size, writer.header());
  return out;
}

std::optional<DigestIndex::Entries> DigestIndex::parse(std::string_view bytes) {
  auto shape = shape_of(bytes);
  if (!shape) {
    return std::nullopt;
  }
  Entries entries;
  for (std::size_t i = 0; i < shape->first; ++i) {
    auto record = record_at(bytes, shape->second, i);
    if (!record) {
      return std::nullopt;
    }
    Digest entry = digest_of(*record);
    entries.insert_or_assign(
        std::string(record->path),
        Entry{.stat = entry.stat, .read_ns = entry.read_ns, .digest = hex_of(entry.sha256)});
  }
  return entries;
}

DigestIndex::Shard& DigestIndex::shard_of(const std::string& relative) {
  return shards_[std::hash<std::string>()(relative) % k_shards];
}

void DigestIndex::load() {
  std::call_once(loaded_, [this] {
    if (file_.empty()) {
      return;
    }
    auto mapped = platform::MappedFile::map(file_, k_file_limit, platform::LastLink::Refuse);
    if (!mapped) {
      return;
    }
    if (auto shape = shape_of(mapped->bytes())) {
      mapped_ = std::move(*mapped);
      count_ = shape->first;
      table_ = shape->second;
      used_ = std::make_unique<std::atomic<bool>[]>(count_);
      load_delta();
    }
  });
}

std::filesystem::path DigestIndex::delta_file(const std::filesystem::path& file) {
  std::filesystem::path delta = file;
  delta += "-delta";
  return delta;
}

namespace {

// The first bytes of a delta that amends the index `stat` describes, of
// `count` records.
std::string delta_header(const platform::FileStat& stat, std::size_t count) {
  std::string header(k_delta_magic);
  header.resize(24, '\0');
  store(header, stat.device);
  store(header, stat.inode);
  store(header, stat.size);
  store(header, stat.mtime_ns);
  store(header, stat.ctime_ns);
  store(header, std::uint64_t{count});
  return header;
}

}  // namespace

void DigestIndex::load_delta() {
  // Read whole rather than mapped: small, and replaced by rename like the
  // index, it is never looked into after this.
  auto text = platform::read_file(delta_file(file_), mapped_.bytes().size() + k_delta_header_size,
                                  platform::LastLink::Refuse);
  if (!text || !text->starts_with(delta_header(mapped_.stat(), count_))) {
    return;
  }
  const std::string_view entries = std::string_view(*text).substr(k_delta_header_size);
  auto shape = shape_of(entries);
  if (!shape) {
    return;
  }
  std::unordered_map<std::string, Digest> journal;
  journal.reserve(shape->first);
  for (std::size_t i = 0; i < shape->first; ++i) {
    auto record = record_at(entries, shape->second, i);
    if (!record) {
      return;  // damaged: none of it is trusted
    }
    journal.insert_or_assign(std::string(record->path), digest_of(*record));
  }
  journal_ = std::move(journal);
}

std::optional<std::size_t> DigestIndex::locate(std::string_view relative) {
  if (count_ == 0 || broken_.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  const std::string_view bytes = mapped_.bytes();
  bool broken = false;
  // Where `relative` stands against the record at `i`.
  auto compare = [&](std::size_t i) {
    auto record = record_at(bytes, table_, i);
    if (!record) {
      broken = true;
      return 0;
    }
    return walk_compare(record->path, relative);
  };
  // The first record in [low, high) at or after `relative`.
  auto lower_bound = [&](std::size_t low, std::size_t high) {
    while (low < high && !broken) {
      std::size_t middle = low + (high - low) / 2;
      if (compare(middle) < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  };
  std::size_t at = 0;
  const std::size_t from = std::min(cursor_.load(std::memory_order_relaxed) + 1, count_ - 1);
  // Equal paths are told by one comparison of their bytes, without
  // ordering them.
  if (auto record = record_at(bytes, table_, from); record && record->path == relative) {
    cursor_.store(from, std::memory_order_relaxed);
    return from;
  }
  const int c = compare(from);
  if (c == 0 && !broken) {
    cursor_.store(from, std::memory_order_relaxed);
    return from;  // the usual case: the record after the last one asked for
  }
  if (c > 0) {
    at = lower_bound(0, from);
  } else {
    // Ahead of the cursor, most often right after it: gallop, then search.
    std::size_t low = from + 1;
    std::size_t step = 1;
    while (low + step < count_ && !broken && compare(low + step) < 0) {
      low += step + 1;
      step *= 2;
    }
    at = lower_bound(low, std::min(count_, low + step + 1));
  }
  const bool found = !broken && at < count_ && compare(at) == 0;
  if (broken) {
    // Offsets pointing outside the records: a damaged file, used no more.
    broken_.store(true);
    return std::nullopt;
  }
  // The next path asked for usually comes right after this one's place.
  cursor_.store(found || at == 0 ? at : at - 1, std::memory_order_relaxed);
  return found ? std::optional(at) : std::nullopt;
}

const DigestIndex::Digest* DigestIndex::entry_locked(Shard& shard, const std::string& relative,
                                                     Digest& stored,
                                                     std::optional<std::size_t>* at) {
  if (!shard.added.empty()) {
    if (auto found = shard.added.find(relative); found != shard.added.end()) {
      return &found->second;
    }
  }
  if (!journal_.empty()) {
    if (auto found = journal_.find(relative); found != journal_.end()) {
      return &found->second;
    }
  }
  auto position = locate(relative);
  if (!position) {
    return nullptr;
  }
  if (at != nullptr) {
    *at = position;
  }
  stored = digest_of(*record_at(mapped_.bytes(), table_, *position));
  return &stored;
}

const DigestIndex::Digest* DigestIndex::trusted_locked(Shard& shard, const std::string& relative,
                                                       const platform::FileStat& stat,
                                                       Digest& stored) {
  std::optional<std::size_t> at;
  const Digest* entry = entry_locked(shard, relative, stored, &at);
  if (entry == nullptr || !(entry->stat == stat)) {
    return nullptr;
  }
  const std::int64_t newest_trusted =
      entry->read_ns - std::chrono::nanoseconds(k_racy_window).count();
  if (stat.mtime_ns > newest_trusted || stat.ctime_ns > newest_trusted) {
    return nullptr;
  }
  if (at) {
    used_[*at].store(true, std::memory_order_relaxed);
  }
  return entry;
}

std::optional<std::string> DigestIndex::last_digest(const std::string& relative) {
  load();
  Shard& shard = shard_of(relative);
  std::lock_guard lock(shard.mutex);
  Digest stored;
  const Digest* entry = entry_locked(shard, relative, stored);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return hex_of(entry->sha256);
}

std::optional<std::string> DigestIndex::find(const std::string& relative,
                                             const platform::FileStat& stat) {
  load();
  Shard& shard = shard_of(relative);
  std::lock_guard lock(shard.mutex);
  Digest stored;
  const Digest* entry = trusted_locked(shard, relative, stat, stored);
  return entry != nullptr ? std::optional(hex_of(entry->sha256)) : std::nullopt;
}

void DigestIndex::find_each(
    std::size_t count,
    const std::function<std::pair<const std::string*, const platform::FileStat*>(std::size_t)>&
        file,
    const std::function<void(std::size_t, const DigestBytes&)>& found) {
  load();
  // Files are taken in batches under every shard's lock at once: a lock
  // per file would cost more than the look-up in a large listing. The
  // answers of a batch are handed out once the locks are released.
  constexpr std::size_t k_batch = 256;
  std::vector<std::pair<std::size_t, DigestBytes>> answers;
  answers.reserve(k_batch);
  Digest stored;
  for (std::size_t start = 0; start < count; start += k_batch) {
    const std::size_t end = std::min(count, start + k_batch);
    answers.clear();
    {
      std::vector<std::unique_lock<std::mutex>> locks;
      locks.reserve(k_shards);
      bool any_added = false;
      for (Shard& shard : shards_) {
        locks.emplace_back(shard.mutex);
        any_added = any_added || !shard.added.empty();
      }
      for (std::size_t i = start; i < end; ++i) {
        auto [relative, stat] = file(i);
        // With no entry stored yet, any shard serves: only the persisted
        // ones are looked at.
        Shard& shard = any_added ? shard_of(*relative) : shards_[0];
        if (const Digest* entry = trusted_locked(shard, *relative, *stat, stored)) {
          answers.emplace_back(i, entry->sha256);
        }
      }
    }
    for (const auto& [i, digest] : answers) {
      found(i, digest);
    }
  }
}

std::optional<std::string> DigestIndex::find_or_claim(const std::string& relative,
                                                      const platform::FileStat& stat,
                                                      bool& claimed) {
  load();
  Shard& shard = shard_of(relative);
  std::unique_lock lock(shard.mutex);
  shard.released.wait(lock, [&] { return !shard.claimed.contains(relative); });
  claimed = false;
  Digest stored;
  if (const Digest* entry = trusted_locked(shard, relative, stat, stored)) {
    return hex_of(entry->sha256);
  }
  shard.claimed.insert(relative);
  claimed = true;
  return std::nullopt;
}

DigestIndex::Claim DigestIndex::try_claim(const std::string& relative,
                                          const platform::FileStat& stat, std::string& digest) {
  load();
  Shard& shard = shard_of(relative);
  std::lock_guard lock(shard.mutex);
  if (shard.claimed.contains(relative)) {
    return Claim::busy;
  }
  Digest stored;
  if (const Digest* entry = trusted_locked(shard, relative, stat, stored)) {
    digest = hex_of(entry->sha256);
    return Claim::found;
  }
  shard.claimed.insert(relative);
  return Claim::claimed;
}

void DigestIndex::finish(const std::string& relative, const std::optional<std::string>& digest,
                         const platform::FileStat& before, const platform::FileStat& after,
                         std::int64_t read_ns) {
  Digest entry{.stat = after, .read_ns = read_ns};
  const bool keep = digest && before == after && bytes_of(*digest, entry.sha256);
  Shard& shard = shard_of(relative);
  {
    std::lock_guard lock(shard.mutex);
    shard.claimed.erase(relative);
    if (keep) {
      shard.added.insert_or_assign(relative, entry);
    }
  }
  if (keep) {
    changed_.store(true);
  }
  shard.released.notify_all();
}

Status DigestIndex::save_delta(
    const std::vector<std::pair<std::string_view, const Digest*>>& newer) {
  std::string out;
  IndexWriter writer(out);
  for (const auto& [path, entry] : newer) {
    writer.add(path, *entry);
  }
  writer.finish();
  out.replace(0, k_header_size, writer.header());
  out.insert(0, delta_header(mapped_.stat(), count_));
  return platform::replace_file(delta_file(file_), out);
}

Status DigestIndex::save() {
  std::lock_guard saving(save_mutex_);
  if (!changed_.load() || file_.empty()) {
    return ok();
  }
  load();
  std::vector<std::unique_lock<std::mutex>> locks;
  for (Shard& shard : shards_) {
    locks.emplace_back(shard.mutex);
  }
  // The entries newer than the mapped records, in walk order: this
  // process's, and the delta's where this process stored none.
  std::vector<std::pair<std::string_view, const Digest*>> newer;
  for (const Shard& shard : shards_) {
    for (const auto& [path, entry] : shard.added) {
      newer.emplace_back(path, &entry);
    }
  }
  for (const auto& [path, entry] : journal_) {
    if (!shard_of(path).added.contains(path)) {
      newer.emplace_back(path, &entry);
    }
  }
  std::sort(newer.begin(), newer.end(),
            [](const auto& a, const auto& b) { return walk_compare(a.first, b.first) < 0; });
  const std::size_t count = broken_.load() ? 0 : count_;
  const bool prune = count + newer.size() > k_kept_unused;

  // A few new entries against a large index go into the delta, unless the
  // entries to drop are worth a merge.
  if (count > 0 && !replaced_) {
    std::size_t delta_bytes = k_delta_header_size + k_header_size;
    for (const auto& item : newer) {
      delta_bytes += bytes_in_index(item.first.size());
    }
    std::size_t unused = 0;
    if (prune) {
      for (std::size_t i = 0; i < count; ++i) {
        unused += used_[i].load(std::memory_order_relaxed) ? 0 : 1;
      }
    }
    if (delta_bytes <= mapped_.bytes().size() / k_delta_share && unused <= count / k_delta_share) {
      TRY(save_delta(newer));
      changed_.store(false);
      return ok();
    }
  }

  TRY(platform::create_untracked_directory(file_.parent_path()));
  TRY_ASSIGN(platform::FileReplacement replacement, platform::FileReplacement::begin(file_));
  std::string out;
  IndexWriter writer(out);
  auto add = [&](std::string_view path, const Digest& entry) -> Status {
    writer.add(path, entry);
    if (out.size() < k_write_piece) {
      return ok();
    }
    TRY(replacement.write(out));
    writer.flushed();
    return ok();
  };
  const std::string_view bytes = mapped_.bytes();
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto record = record_at(bytes, table_, i);
    if (!record) {
      break;  // damaged from here on: only the new entries remain
    }
    // New entries that come before this record, or replace it.
    bool replaced = false;
    while (next < newer.size() && walk_compare(newer[next].first, record->path) <= 0) {
      replaced = replaced || newer[next].first == record->path;
      TRY(add(newer[next].first, *newer[next].second));
      ++next;
    }
    if (!replaced && (!prune || used_[i].load(std::memory_order_relaxed))) {
      TRY(add(record->path, digest_of(*record)));
    }
  }
  for (; next < newer.size(); ++next) {
    TRY(add(newer[next].first, *newer[next].second));
  }
  writer.finish();
  TRY(replacement.write(out));
  // The counts, known only now, go into the header written first.
  TRY(replacement.write_at(0, writer.header()));
  TRY(replacement.commit());
  // The delta amended the file just replaced: removing it saves a read.
  platform::remove_file(delta_file(file_));
  replaced_ = true;
  changed_.store(false);
  return ok();
}

}  // namespace vortan
