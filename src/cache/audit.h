#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/trace_report.h"

namespace vortan {

// Whether commands are traced and what a finding does: nothing, a warning
// under the task's report, or (strict) a failed task kept out of the cache.
enum class AuditMode { Off, Warn, Strict };

// The mode from `--audit[=MODE]` (`flag`), else VORTAN_AUDIT ("warn",
// "strict"; empty or "off": off). Errors: any other value. Pure.
Result<AuditMode> choose_audit(const std::optional<std::string>& flag,
                               const std::map<std::string, std::string>& env);

// What a traced run of a task did that its configuration does not say, each
// list sorted, paths relative to the project root (programs outside it by
// their absolute path).
struct AuditFindings {
  std::vector<std::string> unselected_reads = {};  // read, not selected by `inputs`
  std::vector<std::string> outside_writes = {};    // written or removed, not in `outputs`
  std::vector<std::string> untraceable = {};       // programs whose reads are unknown

  bool empty() const {
    return unselected_reads.empty() && outside_writes.empty() && untraceable.empty();
  }
  bool operator==(const AuditFindings&) const = default;
};

// Compares `trace` with `task`'s inputs and outputs. Only files below `root`
// (absolute, lexically normal) count, less `.vortan/`, the virtual
// environments (`.venv/`, `venv/`: the Python environment key covers them)
// and what `ignore` (globs over root-relative paths) selects. A file the
// command wrote before it read it is its own; a file it made and removed
// again left nothing. Errors: a malformed glob. Pure.
Result<AuditFindings> audit_trace(const platform::TraceSummary& trace, const std::string& root,
                                  const TaskConfig& task, const std::vector<std::string>& ignore);

// The lines shown under a task's report, one per kind, the first path named
// and the count of the rest ("⚠ lint read setup.cfg, which its inputs do not
// select (+2 more)"). Without colour. Pure.
std::vector<std::string> audit_lines(const std::string& task, const AuditFindings& findings);

}  // namespace vortan
