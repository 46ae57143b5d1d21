#include "cache/audit.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "config/task_inputs.h"
#include "util/glob.h"

namespace vortan {

namespace {

// Whether the root-relative `relative` is one of `entries` (paths and globs,
// as `inputs` and `outputs` are written).
class Selection {
 public:
  static Result<Selection> compile(const std::vector<std::string>& entries) {
    Selection selection;
    std::vector<std::string> globs;
    for (const std::string& entry : entries) {
      TaskInput input = classify_input(entry);
      if (input.is_glob()) {
        globs.push_back(input.text);
      } else {
        selection.paths_.push_back(input.text);
      }
    }
    if (!globs.empty()) {
      TRY_ASSIGN(GlobSet set, GlobSet::compile(globs));
      selection.globs_ = std::move(set);
    }
    return selection;
  }

  bool selects(std::string_view relative) const {
    return std::any_of(paths_.begin(), paths_.end(),
                       [&](const std::string& base) { return is_at_or_below(relative, base); }) ||
           (globs_ && globs_->matches(relative));
  }

 private:
  std::vector<std::string> paths_;
  std::optional<GlobSet> globs_;
};

// `path` relative to `root` when it lies below it.
std::optional<std::string> below(const std::string& path, const std::string& root) {
  if (root == "/") {
    return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
  }
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(root.size() + 1);
}

bool left_out(std::string_view relative) {
  for (std::string_view dir : {".vortan", ".venv", "venv"}) {
    if (is_at_or_below(relative, dir)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<AuditMode> choose_audit(const std::optional<std::string>& flag,
                               const std::map<std::string, std::string>& env) {
  std::string text;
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
  TRY_ASSIGN(Selection inputs, Selection::compile(task.inputs));
  TRY_ASSIGN(Selection outputs, Selection::compile(task.outputs));
  TRY_ASSIGN(Selection ignored, Selection::compile(ignore));
  AuditFindings findings;
  for (const auto& [path, use] : trace.paths) {
    auto relative = below(path, root);
    if (!relative || left_out(*relative) || ignored.selects(*relative)) {
      continue;
    }
    const bool transient = use.changed_first && use.written && use.removed;
    if ((use.written || use.removed) && !transient && !outputs.selects(*relative)) {
      findings.outside_writes.push_back(*relative);
    }
    if (use.read && !use.changed_first && !inputs.selects(*relative) &&
        !outputs.selects(*relative)) {
      findings.unselected_reads.push_back(*relative);
    }
  }
  for (const std::string& program : trace.untraceable) {
    auto relative = below(program, root);
    findings.untraceable.push_back(relative ? *relative : program);
  }
  std::sort(findings.untraceable.begin(), findings.untraceable.end());
  return findings;
}

std::vector<std::string> audit_lines(const std::string& task, const AuditFindings& findings) {
  std::vector<std::string> lines;
  auto more = [](const std::vector<std::string>& list) {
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
