/*
 * Decides whether a run is audited and compares the files it touched with what its task declares.
 * choose_audit turns the setting into a mode, audit_trace sorts a trace's paths into findings, and
 * audit_lines words those findings as warnings. Nothing here acts on the mode; a bad setting or
 * glob comes back as an error.
 */
#include "cache/audit.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "cache/traced_paths.h"

namespace vortan {

Result<AuditMode> choose_audit(const std::optional<std::string>& flag,
                               const std::map<std::string, std::string>& env) {
  std::string text;
  // A given flag wins even when it is empty: that means off and does not fall back to the
  // environment.
  if (flag) {
    text = *flag;
  } else if (auto found = env.find("VORTAN_AUDIT"); found != env.end()) {
    text = found->second;
  }
  if (text.empty() || text == "off") {
    return AuditMode::Off;
  }
  if (text == "warn") {
    return AuditMode::Warn;
  }
  if (text == "strict") {
    return AuditMode::Strict;
  }
  return user_error("VORTAN_AUDIT must be \"warn\", \"strict\" or \"off\", not \"" + text + "\"");
}

Result<AuditFindings> audit_trace(const platform::TraceSummary& trace, const std::string& root,
                                  const TaskConfig& task, const std::vector<std::string>& ignore) {
  // All three selections compile before the loop, so a malformed glob fails the call even for an
  // empty trace.
  TRY_ASSIGN(PathSelection inputs, PathSelection::compile(task.inputs));
  TRY_ASSIGN(PathSelection outputs, PathSelection::compile(task.outputs));
  TRY_ASSIGN(PathSelection ignored, PathSelection::compile(ignore));
  AuditFindings findings;
  for (const auto& [path, use] : trace.paths) {
    auto relative = path_below(path, root);
    if (!relative || in_state_or_venv(*relative) || ignored.selects(*relative)) {
      continue;
    }
    // All three marks are needed: a file removed without changed_first, such as one that was there
    // before the run, still counts as an outside write.
    const bool transient = use.changed_first && use.written && use.removed;
    if ((use.written || use.removed) && !transient && !outputs.selects(*relative)) {
      findings.outside_writes.push_back(*relative);
    }
    // A file read first and overwritten later can land in both lists.
    if (use.read && !use.changed_first && !inputs.selects(*relative) &&
        !outputs.selects(*relative)) {
      findings.unselected_reads.push_back(*relative);
    }
  }
  for (const std::string& program : trace.untraceable) {
    auto relative = path_below(program, root);
    findings.untraceable.push_back(relative ? *relative : program);
  }
  // Shortening only the paths below the root can upset their order, so they are sorted after the
  // loop.
  std::sort(findings.untraceable.begin(), findings.untraceable.end());
  return findings;
}

std::vector<std::string> audit_lines(const std::string& task, const AuditFindings& findings) {
  std::vector<std::string> lines;
  auto more = [](const std::vector<std::string>& list) {
    // Three entries give " (+2 more)", a single one gives nothing.
    return list.size() > 1 ? " (+" + std::to_string(list.size() - 1) + " more)" : std::string();
  };
  if (!findings.unselected_reads.empty()) {
    lines.push_back("⚠ " + task + " read " + findings.unselected_reads.front() +
                    ", which its inputs do not select" + more(findings.unselected_reads));
  }
  if (!findings.outside_writes.empty()) {
    lines.push_back("⚠ " + task + " wrote " + findings.outside_writes.front() +
                    " outside its outputs" + more(findings.outside_writes));
  }
  if (!findings.untraceable.empty()) {
    lines.push_back("⚠ " + task + " ran " + findings.untraceable.front() +
                    ", which cannot be traced: what it reads is unknown" +
                    more(findings.untraceable));
  }
  return lines;
}

}  // namespace vortan
