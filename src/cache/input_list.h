#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/fingerprint.h"
#include "cache/miss_reason.h"

namespace vortan {

// Each input file's content digest as far as it is known; empty when not.
using DigestOf = std::function<std::string(const std::string& relative)>;

// The list of input files a task's last stored success used, kept beside its
// record (`<task>.inputs`) so that a later run can say which files came,
// went or changed: a version line, then for each file its digest (or "-")
// and its path, length-prefixed, one a line, in fingerprint order.
std::string format_input_list(const InputFingerprint& fingerprint, const DigestOf& digest_of = {});

// The files of a list written by `format_input_list` (an unknown digest
// empty); nothing when it is truncated, corrupt or of another version.
std::optional<std::vector<FileDigest>> parse_input_list(std::string_view text);

// The files of `fingerprint` with their digests from `digest_of`.
std::vector<FileDigest> input_files(const InputFingerprint& fingerprint, const DigestOf& digest_of);

// Replaces task `name`'s list below the project `root` with the files of
// `fingerprint`; a failure only loses the list.
void store_input_list(const std::filesystem::path& root, std::string_view name,
                      const InputFingerprint& fingerprint, const DigestOf& digest_of = {});

// Task `name`'s list below `root`; nothing when there is none to read.
std::optional<std::vector<FileDigest>> load_input_list(const std::filesystem::path& root,
                                                       std::string_view name);

// The name of the list beside task `name`'s cache file (escaped as
// `cache_file_name`).
std::string input_list_name(std::string_view name);

}  // namespace vortan
