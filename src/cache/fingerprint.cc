#include "cache/fingerprint.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "cache/digest_index.h"
#include "config/task_inputs.h"
#include "platform/files.h"
#include "platform/processors.h"
#include "platform/walk.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace vortan {

namespace {

// Files are fed in pieces of this size, so a large input never sits in
// memory whole.
constexpr std::size_t k_chunk_size = std::size_t{256} * 1024;

// Feeds a digest through a buffer, so that the million small pieces of a
// large tree's paths and digests cost a few calls into the hash each.
class FedDigest {
 public:
  // The buffer grows as it is fed: most digests are of a few files, and a
  // block this size taken and given back for each costs more than hashing
  // them.
  explicit FedDigest(Sha256 digest) : digest_(std::move(digest)) {}

  void add(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > k_size) {
      digest_.update(buffer_);
      buffer_.clear();
    }
    if (bytes.size() > k_size) {
      digest_.update(bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  // As `Sha256::update_number` feeds it.
  void add_number(std::uint64_t value) {
    char bytes[8];
    for (char& byte : bytes) {
      byte = static_cast<char>(value & 0xFF);
      value >>= 8;
    }
    add(std::string_view(bytes, sizeof bytes));
  }
  // As `Sha256::update_counted` feeds it.
  void add_counted(std::string_view text) {
    add_number(text.size());
    add(text);
  }
  Result<std::string> finish_hex() {
    digest_.update(buffer_);
    buffer_.clear();
    return digest_.finish_hex();
  }

 private:
  static constexpr std::size_t k_size = std::size_t{64} * 1024;
  Sha256 digest_;
  std::string buffer_;
};

// Whether `text` is plain ASCII, as nearly every path is: then it is valid
// UTF-8 without a closer look.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) {
    any |= static_cast<unsigned char>(c);
  }
  return any < 0x80;
}

std::int64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Adds the files at or below `path`, a path input a walk from `root`
// cannot reach, under `path` as written: a file by itself, a directory walked
// with the usual rules from where it lies. Nothing when it does not exist.
Status list_beyond(const std::filesystem::path& root, const std::string& path,
                   const InputSelector& selector, const FingerprintOptions& options,
                   FileListing& listing) {
  std::filesystem::path place = root / path;
  if (!platform::is_directory(place)) {
    auto stat = platform::stat_path(place);
    if (stat && platform::is_regular(*stat) && selector.selects(path)) {
      listing.files.push_back(SelectedFile{path, *stat, true});
    }
    return ok();
  }
  platform::WalkOptions walk;
  walk.settings = options.settings;
  std::string relative;
  return platform::walk_ignoring(place, walk, [&](const platform::WalkEntry& entry) -> Status {
    relative.assign(path);
    relative.push_back('/');
    relative.append(entry.relative);
    if (!entry.regular_file || !selector.selects(relative)) {
      return ok();
    }
    auto stat = platform::stat_at(entry.dir_fd, std::string(entry.name));
    if (!stat) {
      return wrap(stat.error(), "Failed to read file: " + platform::display_path(root, relative));
    }
    listing.files.push_back(SelectedFile{relative, *stat, true});
    return ok();
  });
}

}  // namespace

namespace {

// Sorts `paths` and drops repeats, so that a run naming one file from many
// tasks looks it up once.
void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

bool holds(const std::vector<std::string>& sorted, std::string_view path) {
  return std::binary_search(sorted.begin(), sorted.end(), path, std::less<>());
}

// Whether some path of `sorted` is `relative` or a directory above it: one
// look-up per component of `relative`, whatever the number of paths.
bool holds_at_or_above(const std::vector<std::string>& sorted, std::string_view relative) {
  if (sorted.empty()) {
    return false;
  }
  if (sorted.front().empty() || holds(sorted, relative)) {
    return true;
  }
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    if (holds(sorted, relative.substr(0, slash)) || holds(sorted, relative.substr(0, slash + 1))) {
      return true;
    }
  }
  return false;
}

// Whether some path of `sorted` is `relative` or lies below it.
bool holds_at_or_below(const std::vector<std::string>& sorted, std::string_view relative) {
  if (relative.empty()) {
    return !sorted.empty();
  }
  if (holds(sorted, relative)) {
    return true;
  }
  std::string prefix(relative);
  if (prefix.back() != '/') {
    prefix.push_back('/');
  }
  auto found = std::lower_bound(sorted.begin(), sorted.end(), prefix);
  return found != sorted.end() && found->starts_with(prefix);
}

}  // namespace

Result<InputSelector> InputSelector::compile(const std::vector<std::string>& inputs,
                                             const std::vector<std::string>& outputs) {
  InputSelector selector;
  if (!outputs.empty()) {
    TRY_ASSIGN(InputSelector excluded, compile(outputs));
    selector.outputs_ = std::make_shared<const InputSelector>(std::move(excluded));
  }
  std::vector<std::string> globs;
  for (const auto& text : inputs) {
    TaskInput input = classify_input(text);
    (input.is_glob() ? globs : selector.paths_).push_back(input.text);
    selector.roots_.push_back(input.base);
    selector.everywhere_ = selector.everywhere_ || selector.roots_.back().empty();
  }
  sort_unique(globs);
  selector.names_only_ = globs.empty();
  sort_unique(selector.paths_);
  sort_unique(selector.roots_);
  TRY_ASSIGN(selector.globs_, GlobSet::compile(globs));
  return selector;
}

bool InputSelector::selects(std::string_view relative) const {
  if (outputs_ != nullptr && outputs_->selects(relative)) {
    return false;
  }
  return holds_at_or_above(paths_, relative) || globs_.matches(relative);
}

bool InputSelector::may_hold(std::string_view relative) const {
  return everywhere_ || holds_at_or_above(roots_, relative) || holds_at_or_below(roots_, relative);
}

namespace {

// Whether `a` comes before `b` in the walk's order: component by component,
// each in byte order.
bool walks_before(std::string_view a, std::string_view b) {
  // Only the first byte that differs needs its place in the order: the
  // bytes before it are the same, whatever order they sort in.
  const std::size_t common = std::min(a.size(), b.size());
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.begin() + common, b.begin());
  if (at_a == a.begin() + common) {
    return a.size() < b.size();
  }
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return key(*at_a) < key(*at_b);
}

// Lists a selection of named files by looking at each: the walk would
// reach exactly these (a named entry is reached even when hidden or
// ignored), so reading the directories they lie in would only cost. Each
// path takes one `lstat` (and a `stat` when it is a link), each directory on
// the way one per call. The paths found to lie beyond the walk go to
// `beyond`. False, with `listing` untouched, when the walk has to decide:
// some named path is the root or a directory, or cannot be examined.
bool list_named_files(const std::filesystem::path& root, const InputSelector& selector,
                      FileListing& listing, std::vector<std::string>& beyond) {
  if (!selector.names_only()) {
    return false;
  }
  std::vector<SelectedFile> files;
  std::vector<std::string> far;
  // Directories on the way already looked at: whether each is a real one.
  std::vector<std::pair<std::string, bool>> ways;
  auto real_directory = [&](std::string_view way) {
    for (const auto& [known, real] : ways) {
      if (known == way) {
        return real;
      }
    }
    struct ::stat info {};
    bool real = ::lstat((root / way).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    ways.emplace_back(std::string(way), real);
    return real;
  };
  for (const auto& path : selector.named_paths()) {
    if (path.empty()) {
      return false;
    }
    if (path.starts_with('/') || path == ".." || path.starts_with("../")) {
      far.push_back(path);
      continue;
    }
    struct ::stat info {};
    if (::lstat((root / path).c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        return false;
      }
      // Nothing there, unless the way passes through a link.
      if (platform::lies_beyond_walk(root, path)) {
        far.push_back(path);
      }
      continue;
    }
    bool through_link = false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (!real_directory(std::string_view(path).substr(0, slash))) {
        through_link = true;
        break;
      }
    }
    if (through_link) {
      far.push_back(path);
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      if (::stat((root / path).c_str(), &info) != 0) {
        continue;  // dangling
      }
      if (S_ISDIR(info.st_mode)) {
        far.push_back(path);
        continue;
      }
    } else if (S_ISDIR(info.st_mode)) {
      return false;
    }
    if (S_ISREG(info.st_mode) && selector.selects(path)) {
      files.push_back(SelectedFile{path, platform::file_stat_of(info), false});
    }
  }
  std::sort(files.begin(), files.end(), [](const SelectedFile& a, const SelectedFile& b) {
    return walks_before(a.relative, b.relative);
  });
  listing.files.insert(listing.files.end(), std::make_move_iterator(files.begin()),
                       std::make_move_iterator(files.end()));
  beyond = std::move(far);
  return true;
}

// How many files a walk examines itself before leaving the rest to
// `examine_files`.
constexpr std::size_t k_examined_in_walk = 4096;
// How many files an examining thread takes at a time.
constexpr std::size_t k_examined_per_turn = 256;
// Up to `count` threads running `job(i)` beside the calling thread, which
// does its own share meanwhile; fewer when the system has no thread to
// spare (the calling thread then takes the rest). Joined by `join` or on
// destruction.
class HelperThreads {
 public:
  HelperThreads(std::size_t count, const std::function<void(std::size_t)>& job) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back(job, i);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;
  ~HelperThreads() { join(); }

  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }
  // How many were started: the jobs 0 to this less one ran.
  std::size_t started() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

// Threads beyond these few only wait on the same directories.
constexpr std::size_t k_examining_threads = 8;

// Examines the files of `listing` from `from` on (links followed), on as
// many threads as this process may run on, each taking turns of files in
// walk order: "Failed to read file: {path}" for the first one in that order
// that cannot be examined.
Status examine_files(const std::filesystem::path& root, FileListing& listing, std::size_t from) {
  std::atomic<std::size_t> next{from};
  const std::size_t count = listing.files.size();
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, Error>> failure;
  auto examine = [&] {
    platform::ParentDirectory parents(root);
    std::string name;
    while (true) {
      const std::size_t begin = next.fetch_add(k_examined_per_turn);
      if (begin >= count) {
        return;
      }
      const std::size_t end = std::min(count, begin + k_examined_per_turn);
      for (std::size_t i = begin; i < end; ++i) {
        SelectedFile& file = listing.files[i];
        const int dir = parents.open(file.relative, name);
        auto stat =
            dir >= 0 ? platform::stat_at(dir, name) : platform::stat_path(root / file.relative);
        if (stat) {
          file.stat = *stat;
          continue;
        }
        std::lock_guard lock(failure_mutex);
        if (!failure || failure->first > i) {
          failure.emplace(i, stat.error());
        }
        next.store(count);  // the rest no longer matters
        return;
      }
    }
  };
  const std::size_t threads_wanted =
      std::min<std::size_t>({platform::usable_processors(), k_examining_threads,
                             (count - from + k_examined_per_turn - 1) / k_examined_per_turn});
  HelperThreads helpers(threads_wanted > 0 ? threads_wanted - 1 : 0,
                        [&](std::size_t) { examine(); });
  examine();
  helpers.join();
  if (failure) {
    return wrap(failure->second,
                "Failed to read file: " +
                    platform::display_path(root, listing.files[failure->first].relative));
  }
  return ok();
}

}  // namespace

Result<FileListing> list_selected_files(
    const std::filesystem::path& root, const InputSelector& selector,
    const FingerprintOptions& options,
    const std::shared_ptr<const platform::ParentRules>& parents) {
  FileListing listing;
  listing.started_ns =
      nanoseconds_since_epoch(options.now.value_or(std::chrono::system_clock::now()));
  platform::WalkOptions walk;
  walk.settings = options.settings;
  walk.named = selector.named_paths();
  walk.parents = parents;
  if (options.prune) {
    walk.enter = [&selector](std::string_view relative) { return selector.may_hold(relative); };
  }
  std::vector<std::string> beyond;
  const bool looked = options.prune && list_named_files(root, selector, listing, beyond);
  if (!looked) {
    // The first files are examined as the walk meets them; past
    // `k_examined_in_walk`, the rest are examined after the walk by several
    // threads, which is most of the time a large tree's walk takes.
    // Asked only of a walk that gets that far.
    std::optional<bool> several;
    TRY(platform::walk_ignoring(root, walk, [&](const platform::WalkEntry& entry) -> Status {
      if (!entry.regular_file || !selector.selects(entry.relative)) {
        return ok();
      }
      if (listing.files.size() >= k_examined_in_walk) {
        if (!several) {
          several = platform::usable_processors() > 1;
        }
        if (*several) {
          listing.files.push_back(SelectedFile{std::string(entry.relative), {}, false});
          return ok();
        }
      }
      auto stat = platform::stat_at(entry.dir_fd, std::string(entry.name));
      if (!stat) {
        return wrap(stat.error(),
                    "Failed to read file: " + platform::display_path(root, entry.relative));
      }
      listing.files.push_back(SelectedFile{std::string(entry.relative), *stat, false});
      return ok();
    }));
    if (several.value_or(false) && listing.files.size() > k_examined_in_walk) {
      TRY(examine_files(root, listing, k_examined_in_walk));
    }
  }
  // Path inputs the walk cannot reach (outside the root, or through a link
  // to a directory) are walked from the place they name, in byte order of
  // the paths so that every selection of them keeps one order, each once.
  if (!looked) {
    for (const auto& path : selector.named_paths()) {
      if (platform::lies_beyond_walk(root, path)) {
        beyond.push_back(path);
      }
    }
  }
  std::sort(beyond.begin(), beyond.end());
  std::vector<std::string> walked;
  for (const auto& path : beyond) {
    bool covered = std::any_of(walked.begin(), walked.end(), [&](const std::string& outer) {
      return is_at_or_below(path, outer);
    });
    if (covered) {
      continue;
    }
    walked.push_back(path);
    TRY(list_beyond(root, path, selector, options, listing));
  }
  return listing;
}

Result<InputFingerprint> fingerprint_listing(std::shared_ptr<const FileListing> listing,
                                             std::vector<std::uint32_t> selected) {
  TRY_ASSIGN(Sha256 paths_hash, Sha256::create());
  TRY_ASSIGN(Sha256 stats_hash, Sha256::create());
  FedDigest paths(std::move(paths_hash));
  FedDigest stats(std::move(stats_hash));
  const std::int64_t newest_trusted =
      listing->started_ns - std::chrono::nanoseconds(k_racy_window).count();
  bool racy = false;
  for (std::uint32_t index : selected) {
    const SelectedFile& file = listing->files[index];
    paths.add_counted(file.relative);
    paths.add_number(file.stat.size);
    stats.add_counted(file.relative);
    for (std::uint64_t value :
         {file.stat.device, file.stat.inode, file.stat.size, std::uint64_t{file.stat.mode},
          static_cast<std::uint64_t>(file.stat.mtime_ns),
          static_cast<std::uint64_t>(file.stat.ctime_ns)}) {
      stats.add_number(value);
    }
    racy = racy || file.stat.mtime_ns > newest_trusted || file.stat.ctime_ns > newest_trusted;
  }
  stats.add_number(selected.size());
  InputFingerprint fingerprint;
  TRY_ASSIGN(fingerprint.paths_digest, paths.finish_hex());
  TRY_ASSIGN(std::string stat_digest, stats.finish_hex());
  if (!racy) {
    fingerprint.stat_digest = std::move(stat_digest);
  }
  fingerprint.listing = std::move(listing);
  fingerprint.selected = std::move(selected);
  return fingerprint;
}

Result<InputFingerprint> take_fingerprint(
    const std::filesystem::path& root, const std::vector<std::string>& inputs,
    const FingerprintOptions& options, const std::vector<std::string>& outputs,
    const std::shared_ptr<const platform::ParentRules>& parents) {
  TRY_ASSIGN(InputSelector selector, InputSelector::compile(inputs, outputs));
  TRY_ASSIGN(FileListing listing, list_selected_files(root, selector, options, parents));
  std::vector<std::uint32_t> all(listing.files.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) {
    all[i] = i;
  }
  return fingerprint_listing(std::make_shared<const FileListing>(std::move(listing)),
                             std::move(all));
}

namespace {

// How many content digests of whole selections a listing keeps.
constexpr std::size_t k_kept_contents = 4;

// Below this much to read, a second thread costs more than it saves.
constexpr std::uint64_t k_parallel_bytes = std::uint64_t{4} << 20;
constexpr std::size_t k_parallel_files = 256;

// How many files of a selection a thread takes at a time: few enough that
// the threads share the work evenly, enough that taking them costs nothing.
constexpr std::size_t k_files_per_turn = 64;

// What one read of a file gave: its digest (unset when no regular file stands
// there any more, a link retargeted since the walk, which is left out as the
// walk leaves out anything that is not one), and whether the index now
// vouches for it under the metadata the listing holds.
struct ReadDigest {
  std::optional<std::string> hex;
  bool lasting = false;
};

// Whether the index, having kept a digest read at `read_ns` between the
// examinations `before` and `after`, vouches for it while the file's
// metadata is `listed` (as `DigestIndex::find` judges).
bool vouched(const platform::FileStat& listed, const platform::FileStat& before,
             const platform::FileStat& after, std::int64_t read_ns) {
  const std::int64_t newest_trusted = read_ns - std::chrono::nanoseconds(k_racy_window).count();
  return before == after && after == listed && listed.mtime_ns <= newest_trusted &&
         listed.ctime_ns <= newest_trusted;
}

// The 32 bytes of a digest this program wrote as 64 lowercase hex digits.
DigestBytes bytes_of_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  DigestBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return bytes;
}

// Reads the file at `relative` and returns the hex SHA-256 of its bytes,
// keeping it in `index` when the file held still while it was read.
// `examined`: its metadata as the walk saw it a moment ago, when the walk
// did; `parents`, when given, keeps the directories read from open. The
// caller has claimed it.
Result<ReadDigest> hash_claimed(const std::filesystem::path& root, const std::string& relative,
                                DigestIndex& index, std::vector<char>& buffer,
                                const platform::FileStat* examined,
                                platform::ParentDirectory* parents = nullptr) {
  const std::int64_t read_ns = nanoseconds_since_epoch(std::chrono::system_clock::now());
  if (examined != nullptr) {
    // The walk's examination stands for the one before the read: a file
    // whose metadata after the read is still the same held those bytes
    // throughout. Anything else is read again, the careful way.
    auto digest = Sha256::create();
    if (digest) {
      auto sink = [&](std::string_view piece) { digest->update(piece); };
      std::optional<platform::FileStat> after;
      std::string name;
      if (const int dir = parents != nullptr ? parents->open(relative, name) : -1; dir >= 0) {
        after = platform::read_examined_file_at(dir, name, *examined, buffer, sink);
      } else {
        after = platform::read_examined_file(root, relative, *examined, buffer, sink);
      }
      if (after && *after == *examined) {
        if (auto hex = digest->finish_hex()) {
          index.finish(relative, *hex, *after, *after, read_ns);
          return ReadDigest{std::move(*hex), vouched(*examined, *after, *after, read_ns)};
        }
      }
    }
  }
  platform::FileStat none;
  auto failed = [&](const Error& error) {
    index.finish(relative, std::nullopt, none, none, read_ns);
    return wrap(error, "Failed to read file: " + platform::display_path(root, relative));
  };
  // The metadata the open descriptor had before the read: what the index
  // keeps when the file held still.
  std::optional<platform::FileStat> before(std::in_place);
  auto fd = platform::open_regular_file(root, relative, &*before);
  if (!fd) {
    return failed(fd.error());
  }
  if (!fd->valid()) {
    index.finish(relative, std::nullopt, none, none, read_ns);
    return ReadDigest{};
  }
  auto digest = Sha256::create();
  if (!digest) {
    return failed(digest.error());
  }
  auto after = platform::read_descriptor_and_stat(
      std::move(*fd), buffer, [&](std::string_view piece) { digest->update(piece); });
  if (!after) {
    return failed(after.error());
  }
  auto hex = digest->finish_hex();
  if (!hex) {
    return failed(hex.error());
  }
  index.finish(relative, *hex, *before, *after, read_ns);
  const bool lasting = examined != nullptr && vouched(*examined, *before, *after, read_ns);
  return ReadDigest{std::move(*hex), lasting};
}

// A digest one thread took that the listing does not keep (read within the
// racy window, or no regular file there): the next task reads it again, as
// it would through the index. `at`: its position in the selection.
struct OwnDigest {
  std::size_t at;
  std::optional<std::string> hex;
};

// The work of one content digest, shared by the threads taking it.
struct Digesting {
  const std::filesystem::path& root;
  const FileListing& listing;
  const std::vector<std::uint32_t>& selected;
  DigestIndex& index;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
};

// Takes this thread's share of `work`, `k_files_per_turn` files at a time:
// each file whose digest no task of the listing has is claimed in the
// listing, asked of the index, and read when the index has none. A file
// another task of the listing has claimed is left for the end, when that
// task is done with it; so is one that a thread of another listing is
// reading (claimed in the index). Digests the listing cannot keep land in
// `own`. Every claim this thread makes, it ends, whatever happens.
Status digest_share(Digesting& work, std::vector<OwnDigest>& own) {
  KnownDigests& known = *work.listing.known;
  const std::size_t count = work.selected.size();
  std::vector<char> buffer(k_chunk_size);
  platform::ParentDirectory parents(work.root);
  std::vector<std::size_t> claimed;
  std::vector<std::uint8_t> found;
  std::vector<std::size_t> deferred;  // claimed by another task of the listing
  std::vector<std::size_t> busy;      // claimed here, being read by another listing
  Status status = ok();
  bool settled_any = false;

  auto file_of = [&](std::size_t at) -> const SelectedFile& {
    return work.listing.files[work.selected[at]];
  };
  auto settle = [&](std::size_t at, const DigestBytes* digest) {
    const std::uint32_t file = work.selected[at];
    if (digest != nullptr) {
      known.sha256[file] = *digest;
      known.state[file].store(KnownDigests::known);
    } else {
      known.state[file].store(KnownDigests::open);
    }
    settled_any = true;
  };
  auto wake = [&] {
    if (settled_any && known.waiting.load() > 0) {
      { std::lock_guard lock(known.mutex); }
      known.settled.notify_all();
    }
    settled_any = false;
  };
  auto fail = [&](Error error) {
    if (status) {
      status = std::move(error);
    }
    work.stop.store(true);
  };
  // Reads the file at `at`, claimed in the listing and in the index, and
  // settles it; the read ends the index's claim, whatever its outcome.
  auto read = [&](std::size_t at) {
    const SelectedFile& file = file_of(at);
    auto got = hash_claimed(work.root, file.relative, work.index, buffer, &file.stat, &parents);
    if (!got) {
      settle(at, nullptr);
      fail(got.error());
      return;
    }
    if (got->lasting) {
      const DigestBytes digest = bytes_of_hex(*got->hex);
      settle(at, &digest);
      return;
    }
    own.push_back(OwnDigest{at, std::move(got->hex)});
    settle(at, nullptr);
  };
  // Settles the file at `at`, claimed in the listing, from the index once
  // whoever holds it there is done, or reads it when the index cannot say.
  auto settle_from_index_or_read = [&](std::size_t at) {
    const SelectedFile& file = file_of(at);
    bool index_claimed = false;
    if (auto hex = work.index.find_or_claim(file.relative, file.stat, index_claimed)) {
      const DigestBytes digest = bytes_of_hex(*hex);
      settle(at, &digest);
    } else {
      read(at);
    }
  };
  // Claims the file at `at` in the listing unless its digest is known or
  // another task has it: `deferred` then.
  auto claim = [&](std::size_t at) {
    std::uint8_t state = known.state[work.selected[at]].load();
    while (true) {
      if (state == KnownDigests::known) {
        return false;
      }
      if (state == KnownDigests::hashing) {
        deferred.push_back(at);
        return false;
      }
      if (known.state[work.selected[at]].compare_exchange_weak(state, KnownDigests::hashing)) {
        return true;
      }
    }
  };

  while (!work.stop.load()) {
    const std::size_t begin = work.next.fetch_add(k_files_per_turn);
    if (begin >= count) {
      break;
    }
    const std::size_t end = std::min(count, begin + k_files_per_turn);
    claimed.clear();
    for (std::size_t at = begin; at < end; ++at) {
      if (claim(at)) {
        claimed.push_back(at);
      }
    }
    // Only what the index trusts is kept: a digest read just now, within
    // the racy window, is read again by the next task as the index would.
    found.assign(claimed.size(), 0);
    work.index.find_each(
        claimed.size(),
        [&](std::size_t i) {
          const SelectedFile& file = file_of(claimed[i]);
          return std::pair(&file.relative, &file.stat);
        },
        [&](std::size_t i, const DigestBytes& digest) {
          settle(claimed[i], &digest);
          found[i] = 1;
        });
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      if (found[i] != 0) {
        continue;
      }
      const std::size_t at = claimed[i];
      if (work.stop.load()) {
        settle(at, nullptr);
        continue;
      }
      const SelectedFile& file = file_of(at);
      std::string hex;
      switch (work.index.try_claim(file.relative, file.stat, hex)) {
        case DigestIndex::Claim::found: {
          const DigestBytes digest = bytes_of_hex(hex);
          settle(at, &digest);
          break;
        }
        case DigestIndex::Claim::busy:
          busy.push_back(at);
          break;
        case DigestIndex::Claim::claimed:
          read(at);
          break;
      }
    }
    wake();
  }
  // Files a thread of another listing was reading: its digest, once it is
  // done, or a read of this thread's own. No claim of another task of this
  // listing is waited for while these are held.
  for (std::size_t at : busy) {
    if (work.stop.load()) {
      settle(at, nullptr);
      continue;
    }
    settle_from_index_or_read(at);
    wake();
  }
  // Files another task of this listing had claimed: known once it is done,
  // or open again when it could not keep them, for this thread to take.
  for (std::size_t at : deferred) {
    std::atomic<std::uint8_t>& state = known.state[work.selected[at]];
    while (!work.stop.load()) {
      std::uint8_t now = state.load();
      if (now == KnownDigests::known) {
        break;
      }
      if (now == KnownDigests::hashing) {
        std::unique_lock lock(known.mutex);
        known.waiting.fetch_add(1);
        known.settled.wait(
            lock, [&] { return state.load() != KnownDigests::hashing || work.stop.load(); });
        known.waiting.fetch_sub(1);
        continue;
      }
      if (!state.compare_exchange_strong(now, KnownDigests::hashing)) {
        continue;
      }
      settle_from_index_or_read(at);
      wake();
      break;
    }
  }
  wake();
  return status;
}

}  // namespace

Result<std::optional<std::string>> file_digest(const std::filesystem::path& root,
                                               const std::string& relative, DigestIndex& index) {
  auto stat = platform::stat_path(root / relative);
  if (!stat || !platform::is_regular(*stat)) {
    return std::optional<std::string>();
  }
  bool claimed = false;
  if (auto found = index.find_or_claim(relative, *stat, claimed)) {
    return found;
  }
  std::vector<char> buffer(k_chunk_size);
  TRY_ASSIGN(ReadDigest read, hash_claimed(root, relative, index, buffer, &*stat));
  return std::move(read.hex);
}

Result<std::string> digest_contents(const std::filesystem::path& root,
                                    const InputFingerprint& fingerprint, DigestIndex* index,
                                    std::size_t thread_limit) {
  DigestIndex in_memory;
  DigestIndex& files = index != nullptr ? *index : in_memory;
  const std::size_t count = fingerprint.selected.size();
  const FileListing& listing = *fingerprint.listing;
  KnownDigests& known = *listing.known;
  {
    std::lock_guard lock(known.mutex);
    if (known.size != listing.files.size()) {
      known.sha256.resize(listing.files.size());
      known.state = std::make_unique<std::atomic<std::uint8_t>[]>(listing.files.size());
      known.size = listing.files.size();
    }
    for (const auto& [selection, content] : known.contents) {
      if (selection == fingerprint.selected) {
        return content;
      }
    }
  }
  // What is left to take decides how many threads take it.
  std::size_t unknown = 0;
  std::uint64_t unknown_bytes = 0;
  for (std::uint32_t file : fingerprint.selected) {
    if (known.state[file].load(std::memory_order_relaxed) != KnownDigests::known) {
      ++unknown;
      unknown_bytes += listing.files[file].stat.size;
    }
  }
  std::size_t helpers = 0;
  if (unknown >= k_parallel_files || unknown_bytes >= k_parallel_bytes) {
    const std::size_t allowed = thread_limit != 0 ? thread_limit : platform::usable_processors();
    helpers = std::min<std::size_t>(allowed - 1, unknown / 2);
  }
  Digesting work{root, listing, fingerprint.selected, files};
  std::vector<Status> helper_status(helpers, ok());
  std::vector<std::vector<OwnDigest>> helper_own(helpers);
  HelperThreads helper_threads(
      helpers, [&](std::size_t i) { helper_status[i] = digest_share(work, helper_own[i]); });
  std::vector<OwnDigest> own;
  Status own_status = digest_share(work, own);
  helper_threads.join();
  TRY(own_status);
  for (std::size_t i = 0; i < helper_threads.started(); ++i) {
    TRY(helper_status[i]);
    own.insert(own.end(), std::make_move_iterator(helper_own[i].begin()),
               std::make_move_iterator(helper_own[i].end()));
  }
  std::sort(own.begin(), own.end(),
            [](const OwnDigest& a, const OwnDigest& b) { return a.at < b.at; });

  TRY_ASSIGN(Sha256 digest_hash, Sha256::create());
  FedDigest digest(std::move(digest_hash));
  char hex[64];
  std::size_t turn = 0;
  for (std::size_t at = 0; at < count; ++at) {
    const std::uint32_t file = fingerprint.selected[at];
    std::string_view piece;
    if (turn < own.size() && own[turn].at == at) {
      const auto& read = own[turn++].hex;
      if (!read) {
        continue;
      }
      piece = *read;
    } else if (known.state[file].load() == KnownDigests::known) {
      put_hex(known.sha256[file], hex);
      piece = std::string_view(hex, sizeof hex);
    } else {
      return make_error("No digest taken of " + listing.files[file].relative);
    }
    const std::string& relative = listing.files[file].relative;
    if (is_ascii(relative) || is_valid_utf8(relative)) {
      digest.add_counted(relative);
    } else {
      digest.add_counted(lossy_utf8(relative));
    }
    digest.add(piece);
  }
  TRY_ASSIGN(std::string content, digest.finish_hex());
  if (own.empty()) {
    std::lock_guard lock(known.mutex);
    if (known.contents.size() < k_kept_contents) {
      known.contents.emplace_back(fingerprint.selected, content);
    }
  }
  return content;
}

Result<std::string> compute_fingerprint(const std::filesystem::path& root,
                                        const std::vector<std::string>& inputs,
                                        const FingerprintOptions& options) {
  TRY_ASSIGN(InputFingerprint fingerprint, take_fingerprint(root, inputs, options));
  return digest_contents(root, fingerprint);
}

}  // namespace vortan
