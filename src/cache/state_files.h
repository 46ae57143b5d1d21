#pragma once

#include <string_view>

namespace vortan {

// Where the state shared by every task and every run lives, relative to the
// project root.
// The digest of each input file, by path and metadata (`DigestIndex`).
inline constexpr std::string_view k_digest_index_file = ".vortan/digests";
// Each task's last few durations (`TaskHistory`).
inline constexpr std::string_view k_history_file = ".vortan/history";

}  // namespace vortan
