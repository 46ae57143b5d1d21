#include "cache/input_list.h"

#include <charconv>

#include "cache/task_cache.h"
#include "platform/files.h"
#include "util/parse_integer.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// The version line names the files' content and paths digests (or "-"), so
// that a list already describing the same files is left as it is.
constexpr std::string_view k_header = "vortan-inputs 3 ";
// Lists are written in pieces of about this size.
constexpr std::size_t k_write_piece = std::size_t{1} << 20;
// Far more than any task's list holds.
constexpr std::size_t k_list_limit = std::size_t{256} << 20;

// Calls `visit` with each input file's path and digest (empty when unknown),
// in fingerprint order: the digests the fingerprint itself used where the
// listing kept them, else what `digest_of` says.
template <typename Visit>
void for_each_input(const InputFingerprint& fingerprint, const DigestOf& digest_of, Visit visit) {
  const KnownDigests& known = *fingerprint.listing->known;
  std::lock_guard lock(fingerprint.listing->known->mutex);
  std::string asked;
  char hex[64];
  for (std::uint32_t index : fingerprint.selected) {
    const std::string& path = fingerprint.listing->files[index].relative;
    asked.clear();
    if (known.has(index)) {
      put_hex(known.sha256[index], hex);
      visit(path, std::string_view(hex, sizeof hex));
      continue;
    }
    if (digest_of) {
      asked = digest_of(path);
    }
    visit(path, is_hex_digest(asked) ? std::string_view(asked) : std::string_view());
  }
}

}  // namespace

std::vector<FileDigest> input_files(const InputFingerprint& fingerprint,
                                    const DigestOf& digest_of) {
  std::vector<FileDigest> files;
  files.reserve(fingerprint.selected.size());
  for_each_input(fingerprint, digest_of, [&](const std::string& path, std::string_view digest) {
    files.push_back({path, std::string(digest)});
  });
  return files;
}

namespace {

std::string header_line(const std::string& key) {
  return std::string(k_header) + (key.empty() ? "-" : key) + "\n";
}

// Appends one line of a list: the digest ("-" for none), the path's length
// and the path.
void put_line(std::string& text, std::string_view digest, const std::string& path) {
  text += digest.empty() ? std::string_view("-") : digest;
  char length[24];
  auto end = std::to_chars(length, length + sizeof length, path.size()).ptr;
  text.push_back(' ');
  text.append(length, end);
  text.push_back(' ');
  text += path;
  text.push_back('\n');
}

// Lays out the list of `fingerprint` under the version line for `key`,
// handing it to `take` in pieces of about `piece` bytes.
template <typename Take>
void lay_out(const InputFingerprint& fingerprint, const DigestOf& digest_of, const std::string& key,
             std::size_t piece, Take take) {
  std::string text = header_line(key);
  text.reserve(piece + 4096);
  for_each_input(fingerprint, digest_of, [&](const std::string& path, std::string_view digest) {
    put_line(text, digest, path);
    if (text.size() >= piece) {
      take(text);
      text.clear();
    }
  });
  take(text);
}

}  // namespace

std::string format_input_list(const InputFingerprint& fingerprint, const DigestOf& digest_of,
                              const std::string& key) {
  std::string whole;
  lay_out(fingerprint, digest_of, key, SIZE_MAX, [&](const std::string& text) { whole += text; });
  return whole;
}

std::optional<std::vector<FileDigest>> parse_input_list(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (!text.starts_with(k_header) || end == std::string_view::npos) {
    return std::nullopt;
  }
  text.remove_prefix(end + 1);
  std::vector<FileDigest> files;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view digest = text.substr(0, space);
    if (digest != "-" && !is_hex_digest(digest)) {
      return std::nullopt;
    }
    text.remove_prefix(space + 1);
    auto taken = take_integer<std::size_t>(text);
    if (!taken || text.empty() || text.front() != ' ' || *taken == 0) {
      return std::nullopt;
    }
    const std::size_t length = *taken;
    text.remove_prefix(1);
    if (text.size() <= length || text[length] != '\n') {
      return std::nullopt;
    }
    files.push_back(
        {std::string(text.substr(0, length)), digest == "-" ? std::string() : std::string(digest)});
    text.remove_prefix(length + 1);
  }
  return files;
}

bool WrittenInputLists::link_earlier(const std::string& key, const std::filesystem::path& file) {
  Written earlier;
  {
    std::lock_guard lock(mutex_);
    auto found = by_key_.find(key);
    if (found == by_key_.end()) {
      return false;
    }
    // Copied out so that the link is made without the mutex, and other threads do not wait on the
    // file system.
    earlier = found->second;
  }
  return platform::replace_with_link(earlier.file, earlier.stat, file);
}

void WrittenInputLists::remember(const std::string& key, const std::filesystem::path& file,
                                 const platform::FileStat& stat) {
  std::lock_guard lock(mutex_);
  // Replaces an older entry, so that once a list can no longer be linked, later tasks link to the
  // one written in its stead.
  by_key_.insert_or_assign(key, Written{file, stat});
}

namespace {

// Writes the list to `file` in pieces, its metadata as written; nothing when
// it could not be written.
std::optional<platform::FileStat> write_input_list(const std::filesystem::path& file,
                                                   const InputFingerprint& fingerprint,
                                                   const DigestOf& digest_of,
                                                   const std::string& key) {
  auto replacement = platform::FileReplacement::begin(file);
  if (!replacement) {
    return std::nullopt;
  }
  bool written = true;
  lay_out(fingerprint, digest_of, key, k_write_piece, [&](const std::string& text) {
    written = written && replacement->write(text).has_value();
  });
  if (!written) {
    return std::nullopt;
  }
  auto stat = replacement->commit();
  return stat ? std::optional(*stat) : std::nullopt;
}

}  // namespace

namespace {

constexpr std::string_view k_delta_header = "vortan-inputs-delta 1 ";
// A delta larger than this share of its list is folded into a new list.
constexpr std::size_t k_delta_share = 8;

// The key a list's version line names ("-" when none); nothing when `text`
// is no list.
std::optional<std::string_view> list_key(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (!text.starts_with(k_header) || end == std::string_view::npos) {
    return std::nullopt;
  }
  return text.substr(k_header.size(), end - k_header.size());
}

// The first lines of the delta from the list for `base` to the one for `key`.
std::string delta_head(std::string_view base, const std::string& key) {
  std::string head(k_delta_header);
  head += base;
  head.push_back('\n');
  head += key;
  head.push_back('\n');
  return head;
}

// The lines of the list for `fingerprint` whose digests differ from those of
// `list` (the text after its version line), under `head`; nothing when
// `list` does not hold the same paths in the same order, or when the delta,
// its first lines too, would be more than `limit` bytes.
std::optional<std::string> delta_lines(std::string_view list, const InputFingerprint& fingerprint,
                                       const DigestOf& digest_of, std::string head,
                                       std::size_t limit) {
  std::string text = std::move(head);
  bool same = true;
  std::string line;
  for_each_input(fingerprint, digest_of, [&](const std::string& path, std::string_view digest) {
    if (!same) {
      return;
    }
    // Most lines are unchanged: the whole line as it would be written is
    // compared at once, and only a line that differs is taken apart.
    line.clear();
    put_line(line, digest, path);
    if (list.starts_with(line)) {
      list.remove_prefix(line.size());
      return;
    }
    const std::size_t space = list.find(' ');
    if (space == std::string_view::npos) {
      same = false;
      return;
    }
    std::string_view old = list.substr(0, space);
    std::string_view rest = list.substr(space + 1);
    auto length = take_integer<std::size_t>(rest);
    if (!length || *length != path.size() || rest.size() <= path.size() + 1 ||
        rest.front() != ' ' || rest.substr(1, path.size()) != path ||
        rest[path.size() + 1] != '\n') {
      same = false;
      return;
    }
    list = rest.substr(path.size() + 2);
    if (old != (digest.empty() ? std::string_view("-") : digest)) {
      put_line(text, digest, path);
      same = text.size() <= limit;
    }
  });
  if (!same || !list.empty() || text.size() > limit) {
    return std::nullopt;
  }
  return text;
}

// `files` as the delta `delta` (the text after its two first lines) says:
// each of its lines names a path of `files` in order, with that path's digest
// now; false when it does not.
bool apply_delta(std::vector<FileDigest>& files, std::string_view delta) {
  auto changed = parse_input_list(std::string(k_header) + "-\n" + std::string(delta));
  if (!changed) {
    return false;
  }
  std::size_t at = 0;
  for (FileDigest& line : *changed) {
    while (at < files.size() && files[at].path != line.path) {
      ++at;
    }
    if (at == files.size()) {
      return false;
    }
    files[at++].digest = std::move(line.digest);
  }
  return true;
}

std::filesystem::path delta_file_of(const std::filesystem::path& list) {
  std::filesystem::path delta = list;
  delta += "-delta";
  return delta;
}

}  // namespace

// A list is replaced whole only when its paths change or its changes have
// grown past a share of it: while the paths stay, a delta beside it (written
// by rename, naming the key of the list it amends and the key it makes) holds
// the lines whose digests differ. A delta that names any other list than the
// one beside it is stale and ignored, so no step of an update, cut short,
// leaves a list that says a wrong digest for a path: lists shared by hard
// links are never changed in place, and each task's delta is its own (or a
// link to one for the same list and key).
void store_input_list(const std::filesystem::path& root, std::string_view name,
                      const InputFingerprint& fingerprint, const DigestOf& digest_of,
                      WrittenInputLists* written, const std::string& content) {
  const std::filesystem::path file = root / k_cache_directory / input_list_name(name);
  const std::filesystem::path delta_file = delta_file_of(file);
  // The content digest covers each file with a digest; the paths digest
  // covers every path, those without one too: together they decide the list.
  const std::string key =
      content.empty() ? std::string() : content + ' ' + fingerprint.paths_digest;
  if (!key.empty()) {
    auto mapped = platform::MappedFile::map(file, k_list_limit, platform::LastLink::Refuse);
    auto base = mapped ? list_key(mapped->bytes()) : std::nullopt;
    if (base && *base == key) {
      platform::remove_file(delta_file);  // any delta amends another list
      return;                             // the list there describes these very files already
    }
    if (written != nullptr && written->link_earlier(key, file)) {
      platform::remove_file(delta_file);
      return;
    }
    // The paths digest covers sizes too, so whether the paths are the same
    // is told line by line, while the delta is taken.
    if (base && *base != "-") {
      std::string head = delta_head(*base, key);
      if (platform::read_file_prefix(delta_file, head.size(), platform::LastLink::Refuse) == head) {
        return;  // the delta there makes this list already
      }
      const std::string shared_key = head;
      if (written != nullptr && written->link_earlier(shared_key, delta_file)) {
        return;
      }
      const std::string_view bytes = mapped->bytes();
      const std::string_view lines = bytes.substr(bytes.find('\n') + 1);
      auto delta =
          delta_lines(lines, fingerprint, digest_of, std::move(head), bytes.size() / k_delta_share);
      if (delta) {
        auto stat = platform::replace_file_and_stat(delta_file, *delta);
        if (stat && written != nullptr) {
          written->remember(shared_key, delta_file, *stat);
        }
        if (stat) {
          return;
        }
      }
    }
  }
  auto stat = write_input_list(file, fingerprint, digest_of, key);
  // The new list makes any delta beside it stale; removing it saves a read.
  platform::remove_file(delta_file);
  if (stat && written != nullptr && !key.empty()) {
    written->remember(key, file, *stat);
  }
}

std::optional<std::vector<FileDigest>> load_input_list(const std::filesystem::path& root,
                                                       std::string_view name,
                                                       std::string_view expected) {
  const std::filesystem::path file = root / k_cache_directory / input_list_name(name);
  auto text = platform::read_file(file, k_list_limit, platform::LastLink::Refuse);
  if (!text) {
    return std::nullopt;
  }
  auto key = list_key(*text);
  if (!key) {
    return std::nullopt;
  }
  std::string effective(*key);
  auto files = parse_input_list(*text);
  if (!files) {
    return std::nullopt;
  }
  if (effective != "-") {
    auto delta = platform::read_file(delta_file_of(file), k_list_limit, platform::LastLink::Refuse);
    const std::string head = std::string(k_delta_header) + effective + "\n";
    if (delta && delta->starts_with(head)) {
      std::string_view rest = std::string_view(*delta).substr(head.size());
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos || !apply_delta(*files, rest.substr(end + 1))) {
        return std::nullopt;
      }
      effective = std::string(rest.substr(0, end));
    }
  }
  // A list (with its delta) for other files than the last success used, as
  // one cut short between the record and the list leaves, tells nothing.
  if (!expected.empty() && effective != "-" && effective != expected) {
    return std::nullopt;
  }
  return files;
}

std::string input_list_name(std::string_view name) { return cache_file_stem(name) + ".inputs"; }

}  // namespace vortan
