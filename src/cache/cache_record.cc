#include "cache/cache_record.h"

#include <array>

namespace vortan {

namespace {

// Bumped whenever a field is added or changes meaning; a record of any other
// version is ignored and rewritten after the next success.
constexpr std::string_view k_version_line = "vortan-cache-record 1";
constexpr std::string_view k_no_digest = "none";
constexpr std::size_t k_digest_length = 64;

bool is_digest(std::string_view text) {
  if (text.size() != k_digest_length) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The value of the line "`key` value" at the front of `text`, which then
// moves past that line; nothing when the line is not exactly that.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

}  // namespace

std::string format_cache_record(const CacheRecord& record) {
  std::string text(k_version_line);
  text += "\ncommand " + record.command_digest;
  text += "\ndigest " + record.content_digest;
  text += "\npaths " + record.paths_digest;
  text += "\nstat ";
  text += record.stat_digest ? std::string_view(*record.stat_digest) : k_no_digest;
  text += "\n";
  return text;
}

std::optional<CacheRecord> parse_cache_record(std::string_view text) {
  if (!text.starts_with(k_version_line) || text.size() == k_version_line.size() ||
      text[k_version_line.size()] != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(k_version_line.size() + 1);
  std::array<std::string_view, 4> values;
  constexpr std::array<std::string_view, 4> k_keys = {"command", "digest", "paths", "stat"};
  for (std::size_t i = 0; i < k_keys.size(); ++i) {
    auto value = take_line(text, k_keys[i]);
    if (!value) {
      return std::nullopt;
    }
    values[i] = *value;
  }
  if (!text.empty() || !is_digest(values[0]) || !is_digest(values[1]) || !is_digest(values[2]) ||
      !(is_digest(values[3]) || values[3] == k_no_digest)) {
    return std::nullopt;
  }
  CacheRecord record;
  record.command_digest = values[0];
  record.content_digest = values[1];
  record.paths_digest = values[2];
  if (values[3] != k_no_digest) {
    record.stat_digest = std::string(values[3]);
  }
  return record;
}

}  // namespace vortan
