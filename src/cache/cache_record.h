#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/dependency_outputs.h"

namespace vortan {

// One file a task produced, as it stood after the success that a record
// describes.
struct RecordedOutput {
  std::string path;  // from the project root, no leading "./"
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::string sha256;
  // The file's device, inode, mtime and ctime ("d.i.m.c", decimal), when
  // they were old enough to trust: equal metadata then vouches for the
  // content without reading it.
  std::optional<std::string> stat;

  bool operator==(const RecordedOutput&) const = default;
};

// What the cache knows about a task's last success, its content digest
// included, kept in one small file per task (`<task>.meta`), so that a
// lookup reads one file. Every digest is 64 lowercase hexadecimal digits.
struct CacheRecord {
  // SHA-256 of the command line that succeeded, after interpolation.
  std::string command_digest;
  // The inputs' content digest at that success: what the record vouches
  // for.
  std::string content_digest;
  // The inputs' path-list digest (paths and sizes, length-prefixed).
  std::string paths_digest;
  // The inputs' stat digest, when their metadata could be trusted.
  std::optional<std::string> stat_digest;
  // The task's `input_env` names with their values or absence.
  std::string env_digest;
  // The task's declared `outputs` list.
  std::string outputs_digest;
  // The Python environment with its interpreter program
  // (`PythonEnvKey::local`); empty for a task that does not key on it.
  std::string python_digest;
  // The files the outputs selected after that success, in path order.
  std::vector<RecordedOutput> outputs;
  // What that success saw of its dependencies' outputs, each dependency
  // once. Empty in a record written before dependencies were followed by
  // their outputs.
  std::vector<SeenOutputs> dependencies;

  bool operator==(const CacheRecord&) const = default;
};

// The record's file text: a version line, then one "key value" line each,
// then one line per output whose path comes last, length-prefixed; then,
// when the record holds any, a "dependencies" line and each dependency's
// outputs as it saw them. A record without that last part still reads.
std::string format_cache_record(const CacheRecord& record);

// The record in `text`, or nothing when it is truncated, corrupt or of
// another version: such a record is simply not used.
std::optional<CacheRecord> parse_cache_record(std::string_view text);

}  // namespace vortan
