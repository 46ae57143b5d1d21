#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortan {

// What the cache knows about a task's last success beyond its content
// digest, kept in a small file beside the ".hash" file. Every digest is 64
// lowercase hexadecimal digits.
struct CacheRecord {
  // SHA-256 of the command line that succeeded, after interpolation.
  std::string command_digest;
  // The content digest this record vouches for: the ".hash" file it was
  // written with.
  std::string content_digest;
  // The inputs' path-list digest (paths and sizes, length-prefixed).
  std::string paths_digest;
  // The inputs' stat digest, when their metadata could be trusted.
  std::optional<std::string> stat_digest;

  bool operator==(const CacheRecord&) const = default;
};

// The record's file text: a version line, then one "key value" line each.
std::string format_cache_record(const CacheRecord& record);

// The record in `text`, or nothing when it is truncated, corrupt or of
// another version: such a record is simply not used.
std::optional<CacheRecord> parse_cache_record(std::string_view text);

}  // namespace vortan
