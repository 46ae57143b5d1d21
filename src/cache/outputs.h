#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/cache_record.h"
#include "cache/fingerprint.h"

namespace vortan {

// What a walk of a task's outputs found: the files (as `list_outputs`) and
// the symbolic links among them or among the directories on the way, which
// are listed as their targets or not at all.
struct OutputListing {
  std::vector<std::string> files;
  std::vector<std::string> links;
};

// `list_outputs`, with the links it met.
Result<OutputListing> list_output_entries(const std::filesystem::path& root,
                                          const std::vector<std::string>& outputs,
                                          const platform::IgnoreSettings& settings);

// The files a task's `outputs` select below `root` now, by the rules of
// inputs, in byte order of their paths. A directory an output names, or that
// leads to an output glob's matches, is entered even when hidden or ignored
// (build output usually is), as a path input is read. Errors: a malformed
// pattern, a walk error. Any thread.
Result<std::vector<std::string>> list_outputs(const std::filesystem::path& root,
                                              const std::vector<std::string>& outputs,
                                              const platform::IgnoreSettings& settings);

// Whether `list_outputs` would leave out the file at a path (relative to
// `root`, which need not exist) because it or a directory above it is hidden
// or ignored, by the same rules and with the same exceptions for what an
// output names; asked from one thread. The ignore rules of each directory
// are read once for the paths below it, so paths asked in sorted order read
// every directory's rules once. The directories are taken not to change
// while it is used.
std::function<bool(const std::string& path)> listing_skipper(
    const std::filesystem::path& root, const std::vector<std::string>& outputs,
    const platform::IgnoreSettings& settings);

// The output at `path` below `root` as it is now: size, permission bits and
// SHA-256, read in pieces. When `previous` describes the same path with
// trusted metadata equal to the file's now, its digest is taken without
// reading the file. The metadata is kept in the result only when the file's
// times lie at least `k_racy_window` before `now_ns`. Errors: "Failed to read
// file: {path}" with the OS error as cause, also when no regular file stands
// there. Any thread.
Result<RecordedOutput> examine_output(const std::filesystem::path& root, const std::string& path,
                                      const RecordedOutput* previous, std::int64_t now_ns);

// `examine_output` for each of `paths`.
Result<std::vector<RecordedOutput>> record_outputs(const std::filesystem::path& root,
                                                   const std::vector<std::string>& paths,
                                                   const std::vector<RecordedOutput>& previous,
                                                   std::int64_t now_ns);

// The outputs of `recorded` as they are now when every one is still there
// with the recorded size, permission bits and content (their metadata
// refreshed); nothing when one is missing, unreadable or different. Any
// thread.
std::optional<std::vector<RecordedOutput>> verify_outputs(
    const std::filesystem::path& root, const std::vector<RecordedOutput>& recorded,
    std::int64_t now_ns);

}  // namespace vortan
