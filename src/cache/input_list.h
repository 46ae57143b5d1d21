#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/fingerprint.h"

namespace vortan {

// The list of input files a task's last stored success used, kept beside its
// record (`<task>.inputs`) so that a later run can say which files came or
// went: a version line, then each path, length-prefixed, one a line, in
// fingerprint order.
std::string format_input_list(const InputFingerprint& fingerprint);

// The paths of a list written by `format_input_list`; nothing when it is
// truncated, corrupt or of another version.
std::optional<std::vector<std::string>> parse_input_list(std::string_view text);

// Replaces task `name`'s list below the project `root` with the files of
// `fingerprint`; a failure only loses the list.
void store_input_list(const std::filesystem::path& root, std::string_view name,
                      const InputFingerprint& fingerprint);

// The name of the list beside task `name`'s cache file (escaped as
// `cache_file_name`).
std::string input_list_name(std::string_view name);

}  // namespace vortan
