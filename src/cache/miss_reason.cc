/*
 * Turns the facts about a cache miss into the one line shown to the user, and compares two
 * snapshots to supply some of those facts. `miss_reason` is a ladder of tests that returns at the
 * first that holds, so the order of its branches is the precedence. `compare_files` tells which
 * input files differ. For variables, `variable_digests` takes a snapshot, the format and parse
 * pair carries it to text and back, and `changed_variables` compares an old one with a new one.
 * The functions share no state and work on their arguments alone.
 */
#include "cache/miss_reason.h"

#include <algorithm>
#include <map>

#include "util/sha256.h"

namespace vortan {

namespace {

// `count` includes `first` itself: 3 gives " (+2 more)". Returning early for 0 and 1 also keeps
// the unsigned `count - 1` from wrapping.
std::string with_more(const std::string& first, std::size_t count) {
  if (count <= 1) {
    return first;
  }
  return first + " (+" + std::to_string(count - 1) + " more)";
}

}  // namespace

std::optional<std::string> miss_reason(const MissFacts& facts) {
  if (facts.forced) {
    return "forced";
  }
  if (facts.extra_args) {
    return "arguments after --";
  }
  if (facts.daemon) {
    return "a daemon always runs";
  }
  if (facts.no_inputs) {
    return "no inputs declared";
  }
  // What changed since the last success says little once a run after it
  // failed: that failure is why the task runs again.
  if (facts.last_failure) {
    return "last run failed (" + *facts.last_failure + ")";
  }
  // The tests below describe differences from a recorded success, so a task without a record has
  // to leave here.
  if (!facts.has_record) {
    return "no record yet";
  }
  if (facts.command_changed) {
    return "command changed";
  }
  if (!facts.env_changed.empty()) {
    return with_more(facts.env_changed.front() + " changed", facts.env_changed.size());
  }
  if (facts.python_changed) {
    return facts.python_changed;
  }
  if (facts.outputs_declared_changed) {
    return "outputs changed";
  }
  // The total covers all three lists, whichever one supplies the named file: one changed, one
  // added and one removed file make 3, shown as the changed one "(+2 more)".
  const std::size_t files = facts.changed.size() + facts.added.size() + facts.removed.size();
  if (!facts.changed.empty()) {
    return with_more(facts.changed.front() + " changed", files);
  }
  if (!facts.added.empty()) {
    return with_more(facts.added.front() + " added", files);
  }
  if (!facts.removed.empty()) {
    return with_more(facts.removed.front() + " removed", files);
  }
  // Reached with all three lists empty, when there is no file to name.
  if (facts.inputs_changed) {
    return "inputs changed";
  }
  if (facts.output_missing) {
    return "output " + *facts.output_missing + " missing";
  }
  if (facts.output_changed) {
    return "output " + *facts.output_changed + " changed";
  }
  if (facts.dependency) {
    return facts.dependency;
  }
  return std::nullopt;
}

// Both lists are taken by value because they are sorted here, then walked side by side like a
// merge: the smaller path exists on one side alone, equal paths are the same file.
FileChanges compare_files(std::vector<FileDigest> before, std::vector<FileDigest> now) {
  auto by_path = [](const FileDigest& a, const FileDigest& b) { return a.path < b.path; };
  std::sort(before.begin(), before.end(), by_path);
  std::sort(now.begin(), now.end(), by_path);
  FileChanges changes;
  auto old_file = before.begin();
  auto new_file = now.begin();
  while (old_file != before.end() || new_file != now.end()) {
    // The end tests come first so that neither iterator is dereferenced once its list is used up.
    if (new_file == now.end() || (old_file != before.end() && old_file->path < new_file->path)) {
      changes.removed.push_back(old_file->path);
      ++old_file;
    } else if (old_file == before.end() || new_file->path < old_file->path) {
      changes.added.push_back(new_file->path);
      ++new_file;
    } else {
      if (!old_file->digest.empty() && !new_file->digest.empty() &&
          old_file->digest != new_file->digest) {
        changes.changed.push_back(new_file->path);
      }
      ++old_file;
      ++new_file;
    }
  }
  return changes;
}

// The "=" before a value keeps a variable set to the text "unset" apart from one that is not set:
// "=unset" against "unset". An empty value gives "=" and so differs from both.
VariableDigests variable_digests(const EnvValues& values) {
  VariableDigests digests;
  for (const auto& [name, value] : values) {
    std::string text = name;
    text.push_back('\0');
    text += value ? "=" + *value : std::string("unset");
    digests.emplace_back(name, [&] {
      auto digest = sha256_hex(text);
      return digest ? *digest : std::string();
    }());
  }
  std::sort(digests.begin(), digests.end());
  return digests;
}

namespace {
constexpr std::string_view k_variables_header = "vortan-env 1\n";
}  // namespace

// The digest comes first because hex holds no space: the first space on a line then ends it, and a
// name may contain spaces.
std::string format_variable_digests(const VariableDigests& digests) {
  std::string text(k_variables_header);
  for (const auto& [name, digest] : digests) {
    text += digest + " " + name + "\n";
  }
  return text;
}

std::optional<VariableDigests> parse_variable_digests(std::string_view text) {
  if (!text.starts_with(k_variables_header)) {
    return std::nullopt;
  }
  text.remove_prefix(k_variables_header.size());
  VariableDigests digests;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t space = text.find(' ');
    // Both searches run over all the remaining text, so `space > end` means this line has no space
    // and a later one does. `space + 1 == end` is a line with an empty name.
    if (end == std::string_view::npos || space == std::string_view::npos || space > end ||
        space + 1 == end) {
      return std::nullopt;
    }
    digests.emplace_back(std::string(text.substr(space + 1, end - space - 1)),
                         std::string(text.substr(0, space)));
    text.remove_prefix(end + 1);
  }
  return digests;
}

// A name that one side lacks keeps an empty string there, which differs from a real digest, so
// additions and removals are reported too. The map's order gives the sorted result.
std::vector<std::string> changed_variables(const VariableDigests& before,
                                           const VariableDigests& now) {
  std::map<std::string, std::pair<std::string, std::string>> both;
  for (const auto& [name, digest] : before) {
    both[name].first = digest;
  }
  for (const auto& [name, digest] : now) {
    both[name].second = digest;
  }
  std::vector<std::string> names;
  for (const auto& [name, digests] : both) {
    if (digests.first != digests.second) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace vortan
