#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/trace_report.h"

namespace vortan {

// One thing an `inputs = ["auto"]` task's last successful traced run looked
// at inside the project, and what it found there.
struct AutoInput {
  enum class Kind {
    Read,     // a file it read: its SHA-256
    Listed,   // a directory it listed: the SHA-256 of its sorted names
    Present,  // a path it probed and found: that it is there
    Missing,  // a path it probed and did not find: that it is not
  };
  Kind kind = Kind::Read;
  std::string path;  // relative to the project root
  // For Read and Listed, the digest; empty once the path is gone.
  std::string digest = {};

  bool operator==(const AutoInput&) const = default;
};

// What of `trace` keys the task: the project's files it read or probed and
// found (both by content), directories it listed and paths it probed and
// did not find, each once, sorted, less
// what the audit leaves out (`.vortan/`, the virtual environments, the
// task's `audit_ignore`), its declared outputs and whatever the command
// changed itself. Digests are left empty. Errors: a malformed glob. Pure.
Result<std::vector<AutoInput>> auto_inputs_of(const platform::TraceSummary& trace,
                                              const std::string& root, const TaskConfig& task);

// The stored form, one line each: "<R|L|P|M> <digest or -> <path>", a path's
// "\\" and newline escaped. Pure.
std::string format_auto_inputs(const std::vector<AutoInput>& inputs);
// Reads `format_auto_inputs`'s text back; nullopt when any line is damaged.
// Pure.
std::optional<std::vector<AutoInput>> parse_auto_inputs(std::string_view text);

// The shared cache's manifest for an `auto` task: the sets of paths (kinds
// and paths, no digests) earlier successful runs looked at, newest first,
// each `format_auto_inputs` text ended by a line "=". At most
// `k_manifest_sets` are kept. Pure.
inline constexpr std::size_t k_manifest_sets = 8;
std::string format_auto_manifest(const std::vector<std::vector<AutoInput>>& sets);
// nullopt when any set is damaged. Pure.
std::optional<std::vector<std::vector<AutoInput>>> parse_auto_manifest(std::string_view text);
// `sets` with `set` (its digests dropped) first, once, cut to
// `k_manifest_sets`. Pure.
std::vector<std::vector<AutoInput>> manifest_with(std::vector<std::vector<AutoInput>> sets,
                                                  std::vector<AutoInput> set);

// The first of `recorded` whose state `now` (the same entries, looked at
// again) differs, as a reason: "conf/a.txt changed", "conf/new.txt appeared",
// "conf/old.txt was removed", "conf/ changed". Pure.
std::optional<std::string> auto_input_change(const std::vector<AutoInput>& recorded,
                                             const std::vector<AutoInput>& now);

// `inputs` with each path looked at now below `root`: a Read file's digest,
// a Listed directory's names' digest, whether a probed path is there (a
// Present one gone becomes Missing and the other way round). Any thread.
std::vector<AutoInput> look_again(const std::filesystem::path& root, std::vector<AutoInput> inputs);

}  // namespace vortan
