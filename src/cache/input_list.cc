#include "cache/input_list.h"

#include "cache/task_cache.h"
#include "platform/files.h"
#include "util/parse_integer.h"

namespace vortan {

namespace {

constexpr std::string_view k_header = "vortan-inputs 2\n";
constexpr std::size_t k_digest_length = 64;
// Far more than any task's list holds.
constexpr std::size_t k_list_limit = std::size_t{256} << 20;

bool is_digest(std::string_view text) {
  return text.size() == k_digest_length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::vector<FileDigest> input_files(const InputFingerprint& fingerprint,
                                    const DigestOf& digest_of) {
  std::vector<FileDigest> files;
  files.reserve(fingerprint.selected.size());
  // The digests the fingerprint itself used, where the listing kept them.
  KnownDigests& known = *fingerprint.listing->known;
  std::lock_guard lock(known.mutex);
  for (std::uint32_t index : fingerprint.selected) {
    const std::string& path = fingerprint.listing->files[index].relative;
    std::string digest = index < known.hex.size() && !known.hex[index].empty() ? known.hex[index]
                         : digest_of                                           ? digest_of(path)
                                                                               : std::string();
    files.push_back({path, is_digest(digest) ? digest : std::string()});
  }
  return files;
}

std::string format_input_list(const InputFingerprint& fingerprint, const DigestOf& digest_of) {
  std::string text(k_header);
  for (const FileDigest& file : input_files(fingerprint, digest_of)) {
    text += file.digest.empty() ? std::string("-") : file.digest;
    text.push_back(' ');
    text += std::to_string(file.path.size());
    text.push_back(' ');
    text += file.path;
    text.push_back('\n');
  }
  return text;
}

std::optional<std::vector<FileDigest>> parse_input_list(std::string_view text) {
  if (!text.starts_with(k_header)) {
    return std::nullopt;
  }
  text.remove_prefix(k_header.size());
  std::vector<FileDigest> files;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view digest = text.substr(0, space);
    if (digest != "-" && !is_digest(digest)) {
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

void store_input_list(const std::filesystem::path& root, std::string_view name,
                      const InputFingerprint& fingerprint, const DigestOf& digest_of) {
  (void)platform::replace_file(root / k_cache_directory / input_list_name(name),
                               format_input_list(fingerprint, digest_of));
}

std::optional<std::vector<FileDigest>> load_input_list(const std::filesystem::path& root,
                                                       std::string_view name) {
  auto text = platform::read_file(root / k_cache_directory / input_list_name(name), k_list_limit);
  if (!text) {
    return std::nullopt;
  }
  return parse_input_list(*text);
}

std::string input_list_name(std::string_view name) { return cache_file_stem(name) + ".inputs"; }

}  // namespace vortan
