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
    if (index < known.known.size() && known.known[index] != 0) {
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

// Lays out the list of `fingerprint` under the version line for `key`,
// handing it to `take` in pieces of about `piece` bytes.
template <typename Take>
void lay_out(const InputFingerprint& fingerprint, const DigestOf& digest_of, const std::string& key,
             std::size_t piece, Take take) {
  std::string text = header_line(key);
  text.reserve(piece + 4096);
  for_each_input(fingerprint, digest_of, [&](const std::string& path, std::string_view digest) {
    text += digest.empty() ? std::string_view("-") : digest;
    char length[24];
    auto end = std::to_chars(length, length + sizeof length, path.size()).ptr;
    text.push_back(' ');
    text.append(length, end);
    text.push_back(' ');
    text += path;
    text.push_back('\n');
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
    earlier = found->second;
  }
  return platform::replace_with_link(earlier.file, earlier.stat, file);
}

void WrittenInputLists::remember(const std::string& key, const std::filesystem::path& file,
                                 const platform::FileStat& stat) {
  std::lock_guard lock(mutex_);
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

void store_input_list(const std::filesystem::path& root, std::string_view name,
                      const InputFingerprint& fingerprint, const DigestOf& digest_of,
                      WrittenInputLists* written, const std::string& content) {
  const std::filesystem::path file = root / k_cache_directory / input_list_name(name);
  // The content digest covers each file with a digest; the paths digest
  // covers every path, those without one too: together they decide the list.
  const std::string key =
      content.empty() ? std::string() : content + ' ' + fingerprint.paths_digest;
  if (!key.empty()) {
    const std::string header = header_line(key);
    if (platform::read_file_prefix(file, header.size(), platform::LastLink::Refuse) == header) {
      return;  // the list there describes these very files already
    }
    if (written != nullptr && written->link_earlier(key, file)) {
      return;
    }
  }
  auto stat = write_input_list(file, fingerprint, digest_of, key);
  if (stat && written != nullptr && !key.empty()) {
    written->remember(key, file, *stat);
  }
}

std::optional<std::vector<FileDigest>> load_input_list(const std::filesystem::path& root,
                                                       std::string_view name) {
  auto text = platform::read_file(root / k_cache_directory / input_list_name(name), k_list_limit,
                                  platform::LastLink::Refuse);
  if (!text) {
    return std::nullopt;
  }
  return parse_input_list(*text);
}

std::string input_list_name(std::string_view name) { return cache_file_stem(name) + ".inputs"; }

}  // namespace vortan
