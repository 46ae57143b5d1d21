#include "cache/fingerprint.h"

#include <algorithm>
#include <atomic>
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
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return key(x) < key(y);
  });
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
    TRY(platform::walk_ignoring(root, walk, [&](const platform::WalkEntry& entry) -> Status {
      if (!entry.regular_file || !selector.selects(entry.relative)) {
        return ok();
      }
      auto stat = platform::stat_at(entry.dir_fd, std::string(entry.name));
      if (!stat) {
        return wrap(stat.error(),
                    "Failed to read file: " + platform::display_path(root, entry.relative));
      }
      listing.files.push_back(SelectedFile{std::string(entry.relative), *stat, false});
      return ok();
    }));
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

// One file's part in a content digest: its own digest, or nothing when no
// regular file stands there any more (a link retargeted since the walk),
// which is left out as the walk leaves out anything that is not one.
struct FileDigest {
  std::optional<std::string> hex;
};

// Reads the file at `relative` and returns the hex SHA-256 of its bytes
// (unset when no regular file stands there), keeping it in `index` when the
// file held still while it was read. `examined`: its metadata as the walk
// saw it a moment ago, when the walk did. The caller has claimed it.
Result<std::optional<std::string>> hash_claimed(const std::filesystem::path& root,
                                                const std::string& relative, DigestIndex& index,
                                                std::vector<char>& buffer,
                                                const platform::FileStat* examined) {
  const std::int64_t read_ns = nanoseconds_since_epoch(std::chrono::system_clock::now());
  if (examined != nullptr) {
    // The walk's examination stands for the one before the read: a file
    // whose metadata after the read is still the same held those bytes
    // throughout. Anything else is read again, the careful way.
    auto digest = Sha256::create();
    if (digest) {
      auto after =
          platform::read_examined_file(root, relative, *examined, buffer,
                                       [&](std::string_view piece) { digest->update(piece); });
      if (after && *after == *examined) {
        if (auto hex = digest->finish_hex()) {
          index.finish(relative, *hex, *after, *after, read_ns);
          return std::optional<std::string>(std::move(*hex));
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
    return std::optional<std::string>();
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
  return std::optional<std::string>(std::move(*hex));
}

// Fills `digests` (one for each of `pending`, indices into `selected`) on
// this thread, taking turns with the others through `next`; a file another
// thread is hashing is left for the end, when that thread is done with it.
Status hash_share(const std::filesystem::path& root, const InputFingerprint& fingerprint,
                  const std::vector<std::size_t>& pending, std::atomic<std::size_t>& next,
                  std::atomic<bool>& stop, DigestIndex& index, std::vector<FileDigest>& digests) {
  std::vector<char> buffer(k_chunk_size);
  std::vector<std::size_t> busy;
  auto file_at = [&](std::size_t turn) -> const SelectedFile& {
    return fingerprint.listing->files[fingerprint.selected[pending[turn]]];
  };
  auto hash = [&](std::size_t turn) -> Status {
    const SelectedFile& file = file_at(turn);
    TRY_ASSIGN(digests[turn].hex, hash_claimed(root, file.relative, index, buffer, &file.stat));
    return ok();
  };
  while (!stop.load()) {
    std::size_t turn = next.fetch_add(1);
    if (turn >= pending.size()) {
      break;
    }
    const SelectedFile& file = file_at(turn);
    std::string found;
    switch (index.try_claim(file.relative, file.stat, found)) {
      case DigestIndex::Claim::found:
        digests[turn] = FileDigest{std::move(found)};
        break;
      case DigestIndex::Claim::busy:
        busy.push_back(turn);
        break;
      case DigestIndex::Claim::claimed:
        if (Status hashed = hash(turn); !hashed) {
          stop.store(true);
          return hashed;
        }
        break;
    }
  }
  for (std::size_t turn : busy) {
    if (stop.load()) {
      break;
    }
    const SelectedFile& file = file_at(turn);
    bool claimed = false;
    if (auto found = index.find_or_claim(file.relative, file.stat, claimed)) {
      digests[turn] = FileDigest{std::move(*found)};
    } else if (Status hashed = hash(turn); !hashed) {
      stop.store(true);
      return hashed;
    }
  }
  return ok();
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
  return hash_claimed(root, relative, index, buffer, &*stat);
}

Result<std::string> digest_contents(const std::filesystem::path& root,
                                    const InputFingerprint& fingerprint, DigestIndex* index,
                                    std::size_t thread_limit) {
  DigestIndex in_memory;
  DigestIndex& files = index != nullptr ? *index : in_memory;
  const std::size_t count = fingerprint.selected.size();
  const FileListing& listing = *fingerprint.listing;
  KnownDigests& known = *listing.known;
  // Digests the listing already knows are read where they are kept (see
  // `KnownDigests`); the rest, `pending` in selection order, are read by
  // this call.
  std::vector<std::size_t> pending;
  std::uint64_t pending_bytes = 0;
  {
    // Held while the index is asked, so that a task sharing the listing
    // waits for these answers rather than asking for the same files again.
    std::lock_guard lock(known.mutex);
    if (known.known.size() != listing.files.size()) {
      known.sha256.resize(listing.files.size());
      known.known.resize(listing.files.size());
    }
    for (const auto& [selection, content] : known.contents) {
      if (selection == fingerprint.selected) {
        return content;
      }
    }
    std::vector<std::size_t> unknown;
    for (std::size_t at = 0; at < count; ++at) {
      if (known.known[fingerprint.selected[at]] == 0) {
        unknown.push_back(at);
      }
    }
    // Only what the index trusts is kept: a digest read just now, within
    // the racy window, is read again by the next task as the index would.
    files.find_each(
        unknown.size(),
        [&](std::size_t i) {
          const SelectedFile& file = listing.files[fingerprint.selected[unknown[i]]];
          return std::pair(&file.relative, &file.stat);
        },
        [&](std::size_t i, const DigestBytes& digest) {
          const std::uint32_t file = fingerprint.selected[unknown[i]];
          known.sha256[file] = digest;
          known.known[file] = 1;
        });
    for (std::size_t at : unknown) {
      if (known.known[fingerprint.selected[at]] == 0) {
        pending.push_back(at);
        pending_bytes += listing.files[fingerprint.selected[at]].stat.size;
      }
    }
  }

  std::vector<FileDigest> digests(pending.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::size_t helpers = 0;
  if (pending.size() >= k_parallel_files || pending_bytes >= k_parallel_bytes) {
    const std::size_t allowed = thread_limit != 0 ? thread_limit : platform::usable_processors();
    helpers = std::min<std::size_t>(allowed - 1, pending.size() / 2);
  }
  std::vector<std::thread> threads;
  std::vector<Status> helper_status(helpers, ok());
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([&, i] {
        helper_status[i] = hash_share(root, fingerprint, pending, next, stop, files, digests);
      });
    } catch (const std::system_error&) {
      break;  // no thread to spare: this one reads the rest
    }
  }
  Status own = hash_share(root, fingerprint, pending, next, stop, files, digests);
  for (auto& thread : threads) {
    thread.join();
  }
  TRY(own);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    TRY(helper_status[i]);
  }

  TRY_ASSIGN(Sha256 digest_hash, Sha256::create());
  FedDigest digest(std::move(digest_hash));
  char hex[64];
  std::size_t turn = 0;
  for (std::size_t at = 0; at < count; ++at) {
    const std::uint32_t file = fingerprint.selected[at];
    std::string_view piece;
    if (turn < pending.size() && pending[turn] == at) {
      const auto& read = digests[turn++].hex;
      if (!read) {
        continue;
      }
      piece = *read;
    } else {
      put_hex(known.sha256[file], hex);
      piece = std::string_view(hex, sizeof hex);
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
  if (pending.empty()) {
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
