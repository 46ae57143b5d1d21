/*
 * Feeds arbitrary bytes to the parsers and matchers that take outside text, and aborts when a
 * result breaks a stated property. Input that a parser rejects is an ordinary outcome: the target
 * returns 0, at most after checking that the error has a message. Several targets work by round
 * trip, parsing the bytes, writing the result out as text, parsing that and comparing the two
 * results. For configuration and .env text the writers are the helpers here, so they must escape
 * whatever a parsed value can hold. The table at the end is how the corpus test finds the targets.
 */
#include "fuzz/targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cache/remote_cache.h"
#include "cache/remote_tree.h"
#include "cli/cli.h"
#include "config/dotenv.h"
#include "config/interpolate.h"
#include "config/toml_schema.h"
#include "util/glob.h"
#include "util/ignore_rules.h"

namespace vortan::fuzz {

namespace {

// Uses abort rather than assert, so the check stays in force in builds that define NDEBUG. The
// text goes to stderr first because nothing runs after the abort.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
  }
}

// The view borrows the caller's bytes and may contain NULs, since its length comes from size and
// not from a terminator.
std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Keeps empty parts and returns at least one: empty text gives one empty string, and "a\n\nb"
// split at newlines gives "a", "" and "b". glob_target relies on this when it takes the first line
// without a check.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A TOML basic string holding exactly `text` (valid UTF-8 assumed).
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned char so that bytes of 0x80 and above, the parts of multi-byte UTF-8
  // characters, do not turn negative and fall into the control-character branch.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string toml_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + toml_string(items[i]);
  }
  return out + "]";
}

std::string to_toml(const Config& config) {
  std::string out;
  // The table is written only when one of its settings is present, and each setting only when set,
  // so an unset value is still unset after reloading.
  if (config.cache.remote || config.cache.mode) {
    out += "[cache]\n";
    if (config.cache.remote) {
      out += "remote = " + toml_string(*config.cache.remote) + "\n";
    }
    if (config.cache.mode) {
      out += "mode = " + toml_string(*config.cache.mode) + "\n";
    }
  }
  // Both headers appear even with nothing below them. [vars] has to come last, because the
  // variable lines that follow belong to the most recent header.
  out += "[tasks]\n[vars]\n";
  for (const auto& [name, value] : config.vars) {
    out += toml_string(name) + " = " + toml_string(value) + "\n";
  }
  for (const auto& [name, task] : config.tasks) {
    // Quoting keeps the name a single key: a task called "a.b" becomes [tasks."a.b"], where a bare
    // a.b would mean a table b inside a.
    out += "[tasks." + toml_string(name) + "]\n";
    out += "cmd = " + toml_string(task.cmd) + "\n";
    out += "description = " + toml_string(task.description) + "\n";
    // An absent hint differs from an empty one, so the line is left out when there is none. The
    // other fields are written even when empty.
    if (task.hint) {
      out += "hint = " + toml_string(*task.hint) + "\n";
    }
    out += "inputs = " + toml_array(task.inputs) + "\n";
    out += "outputs = " + toml_array(task.outputs) + "\n";
    out += "input_env = " + toml_array(task.input_env) + "\n";
    out += "tags = " + toml_array(task.tags) + "\n";
    out += "depends_on = " + toml_array(task.depends_on) + "\n";
    out += "allow_exit_codes = [";
    for (std::size_t i = 0; i < task.allow_exit_codes.size(); ++i) {
      out += (i ? ", " : "") + std::to_string(task.allow_exit_codes[i]);
    }
    out += "]\n";
    out += std::string("ignore_errors = ") + (task.ignore_errors ? "true" : "false") + "\n";
  }
  return out;
}

// A field added to TaskConfig has to be added both here and in to_toml; left out of this
// comparison, its loss in the round trip would go unnoticed.
bool same_task(const TaskConfig& a, const TaskConfig& b) {
  return a.cmd == b.cmd && a.description == b.description && a.hint == b.hint &&
         a.inputs == b.inputs && a.outputs == b.outputs && a.input_env == b.input_env &&
         a.tags == b.tags && a.allow_exit_codes == b.allow_exit_codes &&
         a.depends_on == b.depends_on && a.ignore_errors == b.ignore_errors;
}

bool same_config(const Config& a, const Config& b) {
  if (a.vars != b.vars || a.cache != b.cache || a.tasks.size() != b.tasks.size()) {
    return false;
  }
  // The task counts are already known to be equal, so finding each of a's names in b is enough and
  // no pass in the other direction is needed.
  for (const auto& [name, task] : a.tasks) {
    auto it = b.tasks.find(name);
    if (it == b.tasks.end() || !same_task(task, it->second)) {
      return false;
    }
  }
  return true;
}

std::string dotenv_quoted(std::string_view value) {
  std::string out = "\"";
  // Each input character is handled once, so a backslash added as an escape is not escaped again.
  // The value a"b$ comes out as "a\"b\$"; the escaped dollar sign is there to be read back as
  // plain text, not as the start of a reference.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int config_target(const std::uint8_t* data, std::size_t size) {
  std::string_view text = as_text(data, size);
  // The same bytes are tried in both forms, and a rejection in one form does not stop the other
  // from being tried.
  for (auto kind : {ConfigSource::Kind::Standalone, ConfigSource::Kind::Pyproject}) {
    auto config = parse_config_text(text, kind, "fuzz.toml");
    if (!config.has_value()) {
      require(!config.error().message.empty(), "a load error has a message");
      continue;
    }
    // Read back as Standalone whichever form the input had, because to_toml writes its tables at
    // the top level.
    auto again = parse_config_text(to_toml(*config), ConfigSource::Kind::Standalone, "again.toml");
    require(again.has_value(), "a loaded config re-serialises to loadable text");
    require(same_config(*config, *again), "a re-serialised config loads the same");
  }
  return 0;
}

int dotenv_target(const std::uint8_t* data, std::size_t size) {
  // Entries are checked even if this first parse also reported an error; only the rewritten text
  // has to parse without one.
  auto parsed = parse_dotenv(as_text(data, size));
  std::string rewritten;
  for (const auto& [key, value] : parsed.entries) {
    require(!key.empty(), "a .env key is never empty");
    rewritten += key + "=" + dotenv_quoted(value) + "\n";
  }
  auto again = parse_dotenv(rewritten);
  require(!again.error.has_value(), "written-back entries parse");
  require(again.entries == parsed.entries, "written-back entries parse the same");
  return 0;
}

int interpolate_target(const std::uint8_t* data, std::size_t size) {
  std::string_view text = as_text(data, size);
  // B holds a reference as its value, EMPTY is set but empty, and one name contains a space.
  const VariableMap variables = {{"A", "1"}, {"B", "${A}"}, {"EMPTY", ""}, {"X Y", "z"}};
  std::string expanded = interpolate_command(text, {}, variables);
  if (text.find("${") == std::string_view::npos) {
    require(expanded == text, "text without ${ is left unchanged");
  }
  // Each reference ends at its own brace, so references around any text free
  // of "$", "{" and "}" expand on their own and leave that text as it is.
  std::string middle;
  // For the input "a${A}b" this leaves "aAb". The call below must then give "1aAbd1": A is 1, NONE
  // is not in the map and falls back to d, and the final A is set, so its default x is not used.
  for (char c : text) {
    if (c != '$' && c != '{' && c != '}') {
      middle += c;
    }
  }
  require(interpolate_command("${A}" + middle + "${NONE:-d}${A:-x}", {}, variables) ==
              "1" + middle + "d1",
          "references end at their own closing brace");
  // Of the three arguments only "x y" needs quotes, for its space; the expected tail has the other
  // two bare.
  std::string with_args = interpolate_command(text, {"-k", "a=b", "x y"}, variables);
  require(with_args == expanded + " -k a=b 'x y'", "every extra argument is appended, quoted");
  return 0;
}

int glob_target(const std::uint8_t* data, std::size_t size) {
  auto lines = split(as_text(data, size), '\n');
  const std::string& pattern = lines.front();
  auto set = GlobSet::compile({pattern});
  if (!set.has_value()) {
    require(!set.error().message.empty(), "a glob error describes the fault");
    return 0;
  }
  // The backslash counts as a metacharacter too, because a pattern containing one need not match
  // its own spelling.
  if (pattern.find_first_of("*?[]{}\\") == std::string::npos) {
    require(set->matches(pattern), "a literal pattern matches itself");
  }
  // The answers are discarded, as arbitrary paths have no known right result; what is tested is
  // that matching them completes.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    (void)set->matches(lines[i]);
  }
  return 0;
}

int gitignore_target(const std::uint8_t* data, std::size_t size) {
  std::string_view text = as_text(data, size);
  // Lines are also parsed one at a time, apart from the parse of the whole text below.
  for (const auto& line : split(text, '\n')) {
    (void)parse_ignore_line(line);
  }
  auto rules = IgnoreRules::parse(text);
  for (const char* path : {"a", "a/b", "src/x.py", "build", ".hidden/y", "deep/er/path/z.txt"}) {
    (void)rules.check(path, false);
    (void)rules.check(path, true);
  }
  return 0;
}

int cli_target(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"vortan"};
  // Splitting no bytes would still yield one empty word, so empty input is kept apart to test the
  // program name with no arguments at all.
  if (size > 0) {
    auto words = split(as_text(data, size), '\0');
    args.insert(args.end(), words.begin(), words.end());
  }
  auto parsed = parse_cli(args);
  // Usage errors and commands other than Run have no property to check here.
  if (auto* cli = std::get_if<Cli>(&parsed); cli && cli->command) {
    if (auto* run = std::get_if<Run>(&*cli->command)) {
      // The search starts after the program name and stops at the first "--". For "-- a -- b" the
      // expected arguments are "a", "--" and "b", since a later separator is an ordinary word.
      auto separator = std::find(args.begin() + 1, args.end(), "--");
      if (separator != args.end()) {
        std::vector<std::string> after(separator + 1, args.end());
        require(run->args == after, "words after -- reach the extra arguments verbatim");
      }
    }
  }
  return 0;
}

int action_entry_target(const std::uint8_t* data, std::size_t size) {
  std::optional<ActionResult> entry = parse_action_result(as_text(data, size));
  if (!entry) {
    return 0;
  }
  for (const RemoteOutputFile& file : entry->output_files) {
    require(!file.path.empty() && file.path.front() != '/', "output path is relative");
    // Wrapping the path in slashes lets one search find a ".." component at the start, middle or
    // end: "a/.." becomes "/a/../" and is caught, while "a..b" is not.
    require(("/" + file.path + "/").find("/../") == std::string::npos, "output path stays inside");
    require(file.digest.hash.size() == 64, "digest is 64 hex digits");
  }
  // The second parse gives an optional, so an entry that fails to read back compares unequal and
  // is reported as well.
  require(parse_action_result(format_action_result(*entry)) == entry,
          "a written entry reads back the same");
  return 0;
}

int tree_object_target(const std::uint8_t* data, std::size_t size) {
  std::optional<TreeObject> object = parse_tree_object(as_text(data, size));
  if (!object) {
    return 0;
  }
  // The length 2 is needed: without it the literal would end at its NUL and only the slash would
  // be searched for.
  auto plain = [](const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  };
  std::vector<std::string> names;
  for (const TreeFileNode& file : object->files) {
    require(plain(file.name), "a file's name is one plain path component");
    require(file.digest.hash.size() == 64, "digest is 64 hex digits");
    // Octal 7777 covers the nine read, write and execute bits plus set-user-ID, set-group-ID and
    // sticky; file type bits lie above it.
    require(file.mode <= 07777, "a mode holds permission bits only");
    names.push_back(file.name);
  }
  for (const TreeDirectoryNode& directory : object->directories) {
    require(plain(directory.name), "a directory's name is one plain path component");
    require(directory.digest.hash.size() == 64, "digest is 64 hex digits");
    // Files and directories go into one list, because a file and a directory of the same name
    // would clash on disk.
    names.push_back(directory.name);
  }
  // adjacent_find only compares neighbours, so equal names have to be sorted next to each other
  // first.
  std::sort(names.begin(), names.end());
  require(std::adjacent_find(names.begin(), names.end()) == names.end(), "no name is given twice");
  require(parse_tree_object(format_tree_object(*object)) == object,
          "a written object reads back the same");
  return 0;
}

const std::vector<NamedTarget>& all_targets() {
  // A target added here is picked up by the corpus test, which fails unless the directory of that
  // name exists and holds at least one seed.
  static const std::vector<NamedTarget> targets = {
      {"config", config_target},
      {"dotenv", dotenv_target},
      {"interpolate", interpolate_target},
      {"glob", glob_target},
      {"gitignore", gitignore_target},
      {"cli", cli_target},
      {"action_entry", action_entry_target},
      {"tree_object", tree_object_target},
  };
  return targets;
}

}  // namespace vortan::fuzz
