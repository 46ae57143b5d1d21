#include "cache/input_list.h"

#include <charconv>

#include "cache/task_cache.h"
#include "platform/files.h"

namespace vortan {

namespace {

constexpr std::string_view k_header = "vortan-inputs 1\n";

}  // namespace

std::string format_input_list(const InputFingerprint& fingerprint) {
  std::string text(k_header);
  for (std::uint32_t index : fingerprint.selected) {
    const std::string& path = fingerprint.listing->files[index].relative;
    text += std::to_string(path.size());
    text.push_back(' ');
    text += path;
    text.push_back('\n');
  }
  return text;
}

std::optional<std::vector<std::string>> parse_input_list(std::string_view text) {
  if (!text.starts_with(k_header)) {
    return std::nullopt;
  }
  text.remove_prefix(k_header.size());
  std::vector<std::string> paths;
  while (!text.empty()) {
    std::size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ' || length == 0) {
      return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    if (text.size() <= length || text[length] != '\n') {
      return std::nullopt;
    }
    paths.emplace_back(text.substr(0, length));
    text.remove_prefix(length + 1);
  }
  return paths;
}

void store_input_list(const std::filesystem::path& root, std::string_view name,
                      const InputFingerprint& fingerprint) {
  (void)platform::replace_file(root / k_cache_directory / input_list_name(name),
                               format_input_list(fingerprint));
}

std::string input_list_name(std::string_view name) { return cache_file_stem(name) + ".inputs"; }

}  // namespace vortan
