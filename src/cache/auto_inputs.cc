/*
 * Works out a task's inputs from what a traced run touched, stores them as text and later tells
 * whether they changed. auto_inputs_of picks the paths and leaves digests empty, look_again fills
 * in digests and presence from disk, and auto_input_change compares that result with a recorded
 * one. The comparison goes by position, so both lists must hold the same entries in the same
 * order, which look_again preserves. The manifest functions keep several such lists, without
 * digests, in one text.
 */
#include "cache/auto_inputs.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "cache/traced_paths.h"
#include "platform/directory_names.h"
#include "platform/files.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// These letters are the stored form, so they must match the switch in parse_auto_inputs, which
// refuses a letter it does not know.
char kind_letter(AutoInput::Kind kind) {
  switch (kind) {
    case AutoInput::Kind::Read:
      return 'R';
    case AutoInput::Kind::Listed:
      return 'L';
    case AutoInput::Kind::Present:
      return 'P';
    case AutoInput::Kind::Missing:
      return 'M';
  }
  return 'R';
}

}  // namespace

Result<std::vector<AutoInput>> auto_inputs_of(const platform::TraceSummary& trace,
                                              const std::string& root, const TaskConfig& task) {
  TRY_ASSIGN(PathSelection outputs, PathSelection::compile(task.outputs));
  TRY_ASSIGN(PathSelection ignored, PathSelection::compile(task.audit_ignore));
  std::vector<AutoInput> inputs;
  for (const auto& [path, use] : trace.paths) {
    auto relative = path_below(path, root);
    // One change mark drops a path even if it was read first: after the run its content may no
    // longer be what the command read, so a digest taken then would not describe the input.
    if (!relative || use.changed_first || use.written || use.removed || use.made_directory) {
      continue;
    }
    if (in_state_or_venv(*relative) || outputs.selects(*relative) || ignored.selects(*relative)) {
      continue;
    }
    // A file found by a probe is keyed on its content too: Python decides
    // from a source file's metadata alone whether its cached bytecode will do.
    if (use.read || use.probed_present) {
      inputs.push_back({AutoInput::Kind::Read, *relative});
    } else if (use.listed) {
      inputs.push_back({AutoInput::Kind::Listed, *relative});
    } else if (use.probed_present) {
      inputs.push_back({AutoInput::Kind::Present, *relative});
    } else if (use.probed_missing) {
      inputs.push_back({AutoInput::Kind::Missing, *relative});
    }
  }
  return inputs;  // in path order: the summary's map is sorted
}

std::string format_auto_inputs(const std::vector<AutoInput>& inputs) {
  std::string text;
  for (const AutoInput& input : inputs) {
    text += kind_letter(input.kind);
    text += ' ';
    text += input.digest.empty() ? "-" : input.digest;
    text += ' ';
    for (char c : input.path) {
      // An entry must stay on one line, so newlines are escaped. Backslashes are too, or a path
      // with a real backslash followed by n would read back as a newline.
      if (c == '\\') {
        text += "\\\\";
      } else if (c == '\n') {
        text += "\\n";
      } else {
        text += c;
      }
    }
    text += '\n';
  }
  return text;
}

std::optional<std::vector<AutoInput>> parse_auto_inputs(std::string_view text) {
  std::vector<AutoInput> inputs;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A last line without its newline may have been cut short, so it is refused and not read as a
    // shorter path.
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Starting at 2 skips the kind letter and its space, so this finds the space behind the
    // digest; later ones belong to the path. The shortest valid line is "R - a", five characters.
    std::size_t space = line.find(' ', 2);
    if (line.size() < 5 || line[1] != ' ' || space == std::string_view::npos) {
      return std::nullopt;
    }
    AutoInput input;
    switch (line[0]) {
      case 'R':
        input.kind = AutoInput::Kind::Read;
        break;
      case 'L':
        input.kind = AutoInput::Kind::Listed;
        break;
      case 'P':
        input.kind = AutoInput::Kind::Present;
        break;
      case 'M':
        input.kind = AutoInput::Kind::Missing;
        break;
      default:
        return std::nullopt;
    }
    std::string_view digest = line.substr(2, space - 2);
    if (digest != "-") {
      if (!is_hex_digest(digest)) {
        return std::nullopt;
      }
      input.digest = std::string(digest);
    }
    std::string_view path = line.substr(space + 1);
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '\\') {
        input.path += path[i];
      } else if (i + 1 < path.size() && (path[i + 1] == '\\' || path[i + 1] == 'n')) {
        // The increment steps onto the escaped character, so the loop takes the pair as one.
        input.path += path[++i] == 'n' ? '\n' : '\\';
      } else {
        return std::nullopt;
      }
    }
    if (input.path.empty()) {
      return std::nullopt;
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::string format_auto_manifest(const std::vector<std::vector<AutoInput>>& sets) {
  std::string text;
  for (const auto& set : sets) {
    text += format_auto_inputs(set);
    text += "=\n";
  }
  return text;
}

std::optional<std::vector<std::vector<AutoInput>>> parse_auto_manifest(std::string_view text) {
  std::vector<std::vector<AutoInput>> sets;
  while (!text.empty()) {
    // Entry lines start with a kind letter and hold no raw newline, so a line of just "=" can only
    // be the end mark. An empty set begins with the mark itself, with no newline before it to
    // search for.
    std::size_t end = text.starts_with("=\n") ? 0 : text.find("\n=\n");
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    // The body keeps its last newline, which parse_auto_inputs demands. For "R - x\n=\n" end is 5
    // and body is 6, and removing 8 characters takes the mark along.
    std::size_t body = end == 0 ? 0 : end + 1;
    auto set = parse_auto_inputs(text.substr(0, body));
    if (!set) {
      return std::nullopt;
    }
    sets.push_back(std::move(*set));
    text.remove_prefix(body + 2);
  }
  return sets;
}

std::vector<std::vector<AutoInput>> manifest_with(std::vector<std::vector<AutoInput>> sets,
                                                  std::vector<AutoInput> set) {
  // Sets are compared whole, so digests and the Present mark have to go first; otherwise two runs
  // that looked at the same paths would fill two places.
  for (AutoInput& input : set) {
    input.digest.clear();
    if (input.kind == AutoInput::Kind::Present) {
      input.kind = AutoInput::Kind::Missing;  // looked at again on use either way
    }
  }
  // Must come before the move below, which empties `set`. A known set thus moves to the front, and
  // the cut drops the oldest from the back.
  std::erase(sets, set);
  sets.insert(sets.begin(), std::move(set));
  if (sets.size() > k_manifest_sets) {
    sets.resize(k_manifest_sets);
  }
  return sets;
}

std::optional<std::string> auto_input_change(const std::vector<AutoInput>& recorded,
                                             const std::vector<AutoInput>& now) {
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const AutoInput& was = recorded[i];
    // A shorter list or another path at this position leaves `is` null, which counts as gone
    // below.
    const AutoInput* is = i < now.size() && now[i].path == was.path ? &now[i] : nullptr;
    if (is != nullptr && *is == was) {
      continue;
    }
    // look_again leaves the digest empty when a file cannot be read or a directory cannot be
    // listed, so that too is reported as removed.
    const bool gone = is == nullptr || is->kind == AutoInput::Kind::Missing ||
                      ((was.kind == AutoInput::Kind::Read || was.kind == AutoInput::Kind::Listed) &&
                       is->digest.empty());
    if (was.kind == AutoInput::Kind::Missing) {
      return was.path + " appeared";
    }
    if (gone) {
      return was.path + " was removed";
    }
    return was.kind == AutoInput::Kind::Listed ? was.path + "/ changed" : was.path + " changed";
  }
  return std::nullopt;
}

std::vector<AutoInput> look_again(const std::filesystem::path& root,
                                  std::vector<AutoInput> inputs) {
  for (AutoInput& input : inputs) {
    const std::filesystem::path path = root / input.path;
    const bool there = platform::stat_path(path).has_value();
    switch (input.kind) {
      case AutoInput::Kind::Read: {
        // Cleared first, so that a failure in any later step cannot leave the old digest behind
        // and make the file look unchanged.
        input.digest.clear();
        auto sha = Sha256::create();
        if (there && sha) {
          std::vector<char> buffer(65536);
          Status read = platform::read_file_in_pieces(
              path, buffer, [&](std::string_view piece) { sha->update(piece); });
          auto digest = sha->finish_hex();
          // A read that broke off would have hashed only part of the file, so its digest is
          // dropped.
          if (read && digest) {
            input.digest = *digest;
          }
        }
        break;
      }
      case AutoInput::Kind::Listed: {
        auto names = there ? platform::directory_names(path)
                           : Result<std::vector<std::string>>(os_error(ENOENT));
        if (names) {
          // Directories list their names in no fixed order, hence the sort. The zero byte, which
          // no file name can hold, ends each name: without it "ab", "c" and "a", "bc" would hash
          // alike.
          std::vector<std::string> sorted = *names;
          std::sort(sorted.begin(), sorted.end());
          std::string joined;
          for (const std::string& name : sorted) {
            joined += name;
            joined += '\0';
          }
          auto digest = sha256_hex(joined);
          input.digest = digest ? *digest : std::string();
        } else {
          input.digest.clear();
        }
        break;
      }
      case AutoInput::Kind::Present:
      case AutoInput::Kind::Missing:
        input.kind = there ? AutoInput::Kind::Present : AutoInput::Kind::Missing;
        break;
    }
  }
  return inputs;
}

}  // namespace vortan
