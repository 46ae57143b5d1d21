#include "config/interpolate.h"

#include "config/remote_variables.h"
#include "util/shell_words.h"
#include "util/utf8.h"

#include <re2/re2.h>

#include <string>
#include <vector>

namespace vortan {

namespace {

// Both patterns are compiled once, on first use; function-local statics make
// concurrent first calls from several workers safe. Each reference ends at
// its own closing brace: a name holds no "}" and no ":", and a default runs
// to the "}" that closes its "${", past at most one level of "${...}" inside
// it. RE2's defaults give the rest: UTF-8, leftmost-first.
const RE2& default_pattern() {
  static const RE2 pattern(R"(\$\{([^}:]+):-((?:[^$}]|\$\{[^{}]*\}|\$)*)\})");
  return pattern;
}

const RE2& plain_pattern() {
  static const RE2 pattern(R"(\$\{([^}:]+)\})");
  return pattern;
}

// Every non-overlapping match of `pattern`, left to right, replaced by
// `replacement(groups)`; the replacements are not scanned again. RE2 has no
// replace with a callback, hence the loop over Match().
template <class Replacement>
std::string replace_all(const std::string& text, const RE2& pattern, Replacement replacement) {
  const int count = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(count));
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size() &&
         pattern.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), count)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    out.append(text, pos, start - pos);
    out += replacement(groups);
    pos = end;
    if (start == end) {
      // An empty match would be found again at the same place: keep the
      // character after it and search on from the next one.
      if (end >= text.size()) {
        return out;
      }
      std::size_t after = end;
      next_code_point(text, after);
      out.append(text, end, after - end);
      pos = after;
    }
  }
  if (pos < text.size()) {
    out.append(text, pos, std::string::npos);
  }
  return out;
}

}  // namespace

VariableMap build_variable_map(const Config& config, const platform::Env& environment,
                               const std::map<std::string, std::string>& command_line) {
  VariableMap variables;
  // The environment holds raw bytes; made valid UTF-8 so that a value
  // matches the same way wherever it is inserted.
  auto add = [&variables](std::string name, std::string value) {
    if (!is_remote_variable(name)) {
      variables.insert_or_assign(std::move(name), std::move(value));
    }
  };
  for (const auto& [name, value] : environment) {
    add(lossy_utf8(name), lossy_utf8(value));
  }
  for (const auto& [name, value] : config.vars) {
    add(name, value);
  }
  for (const auto& [name, value] : command_line) {
    add(lossy_utf8(name), lossy_utf8(value));
  }
  return variables;
}

Status refuse_remote_references(const Config& config) {
  // Any "${" directly followed by one of the names, whatever comes after
  // it: a default or a malformed reference would still name the secret.
  const std::string marker = "${" + std::string(k_remote_variable_prefix);
  auto check = [&](const std::string& task, std::string_view where,
                   const std::string& text) -> Status {
    std::size_t at = text.find(marker);
    if (at == std::string::npos) {
      return ok();
    }
    std::size_t end = text.find_first_of(":}", at);
    std::string reference =
        text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    reference += "}";
    return user_error(
        "Task '" + task + "' refers to " + reference + " in its " + std::string(where) +
        ": the remote cache's settings and token are vortan's own and are never passed to a "
        "command; a task that needs a credential reads it from a variable of its own.");
  };
  for (const auto& [name, task] : config.tasks) {
    TRY(check(name, "cmd", task.cmd));
    for (const auto& [variable, value] : task.env) {
      TRY(check(name, "env." + variable, value));
    }
  }
  return ok();
}

std::string interpolate_command(std::string_view cmd, const std::vector<std::string>& extra_args,
                                const VariableMap& variables) {
  auto lookup = [&](const re2::StringPiece& name) -> const std::string* {
    auto it = variables.find(std::string(name.data(), name.size()));
    return it == variables.end() ? nullptr : &it->second;
  };
  std::string text(cmd);
  text = replace_all(text, default_pattern(), [&](const std::vector<re2::StringPiece>& groups) {
    const std::string* value = lookup(groups[1]);
    return value != nullptr ? *value : std::string(groups[2].data(), groups[2].size());
  });
  text = replace_all(text, plain_pattern(), [&](const std::vector<re2::StringPiece>& groups) {
    const std::string* value = lookup(groups[1]);
    return value != nullptr ? *value : std::string(groups[0].data(), groups[0].size());
  });
  for (const std::string& arg : extra_args) {
    text += ' ';
    text += quote_for_shell(arg);
  }
  return text;
}

}  // namespace vortan
