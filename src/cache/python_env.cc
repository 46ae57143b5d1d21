/*
 * Describes a Python environment for the cache: parses what is found on disk, hashes it into keys,
 * stores it as text and explains in words how two of them differ. `parse_pyvenv_cfg`,
 * `distribution_of` and `is_pin_file` interpret single files and names. `python_env_key` turns a
 * gathered `PythonEnv` into its two digests, and the format and parse pair keeps the environment
 * itself so that `python_env_change` can later compare it with a new one. The digests decide
 * nothing about wording, and the wording functions compute no digest. Nothing here opens a file or
 * holds state between calls.
 */
#include "cache/python_env.h"

#include <algorithm>
#include <map>

#include "util/parse_integer.h"
#include "util/sha256.h"
#include "util/text.h"

namespace vortan {

namespace {

// Bumped whenever a field is added or changes meaning.
constexpr std::string_view k_header = "vortan-python 1\n";
// More than any environment holds; a larger count is a damaged file.
constexpr std::size_t k_most_entries = 1'000'000;
// Distribution changes named in a reason before the rest are counted.
constexpr std::size_t k_named_changes = 3;

// The characters that packaging treats as the same in a distribution name.
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// The stored form has one value a line, so a newline inside a path or name would shift everything
// after it. The replacement is not undone on reading.
std::string without_newlines(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '?');
  return text;
}

// The "name version" entries of `list` as a map from name to version
// (empty for an entry without one).
std::map<std::string, std::string> by_name(const std::vector<std::string>& list) {
  std::map<std::string, std::string> names;
  for (const std::string& entry : list) {
    std::size_t space = entry.find(' ');
    // Without a space, `find` gives npos and `substr` takes the whole entry as the name. When a
    // name occurs twice, the later entry replaces the earlier.
    names[entry.substr(0, space)] =
        space == std::string::npos ? std::string() : entry.substr(space + 1);
  }
  return names;
}

std::string with_version(const std::string& name, const std::string& version) {
  return version.empty() ? name : name + " " + version;
}

// Walks two maps in name order side by side: a name on one side alone was removed or added, a name
// on both is reported if its version differs.
std::optional<std::string> distribution_change(const std::vector<std::string>& before,
                                               const std::vector<std::string>& now) {
  if (before == now) {
    return std::nullopt;
  }
  const auto old_names = by_name(before);
  const auto new_names = by_name(now);
  std::vector<std::string> changes;
  auto old_entry = old_names.begin();
  auto new_entry = new_names.begin();
  while (old_entry != old_names.end() || new_entry != new_names.end()) {
    // The end tests guard the comparisons after them from dereferencing an exhausted iterator.
    if (new_entry == new_names.end() ||
        (old_entry != old_names.end() && old_entry->first < new_entry->first)) {
      changes.push_back("−" + with_version(old_entry->first, old_entry->second));
      ++old_entry;
    } else if (old_entry == old_names.end() || new_entry->first < old_entry->first) {
      changes.push_back("+" + with_version(new_entry->first, new_entry->second));
      ++new_entry;
    } else {
      if (old_entry->second != new_entry->second) {
        // The name is given once, with the old version: "flask 2.0 → 3.0".
        changes.push_back(with_version(old_entry->first, old_entry->second) + " → " +
                          (new_entry->second.empty() ? "(no version)" : new_entry->second));
      }
      ++old_entry;
      ++new_entry;
    }
  }
  // The lists can differ while the maps do not, for instance when the same entries stand in
  // another order; that is not worth a reason.
  if (changes.empty()) {
    return std::nullopt;
  }
  std::string text = "installed packages changed (";
  for (std::size_t i = 0; i < changes.size() && i < k_named_changes; ++i) {
    text += (i > 0 ? ", " : "") + changes[i];
  }
  // Five changes read as three named ones followed by ", and 2 more".
  if (changes.size() > k_named_changes) {
    text += ", and " + std::to_string(changes.size() - k_named_changes) + " more";
  }
  return text + ")";
}

// Gathers the old and new digest under each file name; a side that lacks the file keeps an empty
// string, which is how added and removed are told from changed below.
std::optional<std::string> pin_change(const std::vector<PinFile>& before,
                                      const std::vector<PinFile>& now) {
  std::map<std::string, std::pair<std::string, std::string>> both;
  for (const PinFile& pin : before) {
    both[pin.name].first = pin.digest;
  }
  for (const PinFile& pin : now) {
    both[pin.name].second = pin.digest;
  }
  std::vector<std::string> changes;
  for (const auto& [name, digests] : both) {
    if (digests.first == digests.second) {
      continue;
    }
    const char* what = digests.first.empty()    ? " added"
                       : digests.second.empty() ? " removed"
                                                : " changed";
    changes.push_back(name + what);
  }
  if (changes.empty()) {
    return std::nullopt;
  }
  if (changes.size() == 1) {
    return changes.front();
  }
  // The map is in name order, so the file named is the first by name: three changes give that one
  // and "(+2 more)".
  return changes.front() + " (+" + std::to_string(changes.size() - 1) + " more)";
}

// The value of the line "`key` value" at the front of `text`, which then
// moves past that line; nothing when the line is not that.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  std::size_t end = text.find('\n');
  // The length test makes sure the separating space lies within this line before it is looked at.
  // An empty value is accepted: "venv " followed by a newline has its end at 5, just past the
  // key's 4 characters and the space. On failure `text` has not moved.
  if (end == std::string_view::npos || !text.starts_with(key) || end < key.size() + 1 ||
      text[key.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

std::optional<std::size_t> take_count(std::string_view& text, std::string_view key) {
  auto value = take_line(text, key);
  if (!value) {
    return std::nullopt;
  }
  auto count = parse_integer<std::size_t>(*value);
  // The limit stops a damaged count before the caller starts a loop of that length.
  if (!count || *count > k_most_entries) {
    return std::nullopt;
  }
  return count;
}

}  // namespace

PyvenvConfig parse_pyvenv_cfg(std::string_view text) {
  PyvenvConfig config;
  // Held back until the end, because `version` takes precedence over it wherever the two lines
  // stand.
  std::string version_info;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A last line without a newline is still read: `substr` up to npos takes all that is left.
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t equals = line.find('=');
    // Lines without "=" are skipped rather than refused. The split is at the first "=", so a value
    // may contain more of them.
    if (equals == std::string_view::npos) {
      continue;
    }
    std::string key = std::string(trim(line.substr(0, equals)));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value(trim(line.substr(equals + 1)));
    if (key == "home") {
      config.home = value;
    } else if (key == "implementation") {
      config.implementation = value;
    } else if (key == "version") {
      config.version = value;
    } else if (key == "version_info") {
      version_info = value;
    }
  }
  // A `version_info` without ".final." is used whole.
  if (config.version.empty()) {
    // virtualenv writes the whole tuple: "3.11.7.final.0".
    if (std::size_t final_part = version_info.find(".final."); final_part != std::string::npos) {
      version_info.resize(final_part);
    }
    config.version = version_info;
  }
  return config;
}

// Lower-cases the name and turns each run of separators into one "-", so that different spellings
// compare equal: "Foo__Bar.baz" becomes "foo-bar-baz".
std::string normalise_distribution_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (is_separator(c)) {
      if (out.empty() || out.back() != '-') {
        out.push_back('-');
      }
    } else {
      // `tolower` is undefined for negative values, which a plain char above 127 may have; hence
      // the cast.
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// Turns a metadata entry's name into "name version": "Foo_Bar-1.2.dist-info" gives "foo-bar 1.2".
// Other entries give nothing. For `own_project` the version is left off, so a new version of the
// project itself does not change the result.
std::optional<std::string> distribution_of(std::string_view entry, std::string_view own_project) {
  std::string_view stem;
  for (std::string_view suffix : {".dist-info", ".egg-info"}) {
    // The strict comparison rules out an entry that is nothing but the suffix.
    if (entry.size() > suffix.size() && entry.ends_with(suffix)) {
      stem = entry.substr(0, entry.size() - suffix.size());
    }
  }
  if (stem.empty()) {
    return std::nullopt;
  }
  // Both forms escape "-" inside the name, so the first one ends it; an
  // egg's version may be followed by "-py3.11" and a platform.
  std::size_t dash = stem.find('-');
  std::string name = normalise_distribution_name(stem.substr(0, dash));
  // Happens when the stem starts with "-", which leaves no text before the first dash.
  if (name.empty()) {
    return std::nullopt;
  }
  if (dash == std::string_view::npos ||
      (!own_project.empty() && name == normalise_distribution_name(own_project))) {
    return name;
  }
  std::string_view version = stem.substr(dash + 1);
  // Drops what follows the version: "68.0-py3.11" becomes "68.0".
  version = version.substr(0, version.find('-'));
  if (version.empty()) {
    return name;
  }
  return name + " " + std::string(version);
}

bool is_pin_file(std::string_view name) {
  if (name == "uv.lock" || name == "poetry.lock" || name == "pdm.lock" || name == "Pipfile.lock" ||
      name == "pylock.toml") {
    return true;
  }
  auto between = [&](std::string_view prefix, std::string_view suffix) {
    // The length test keeps prefix and suffix from sharing characters. "pylock.toml" has 11
    // characters while "pylock." and ".toml" need 12, which is why it stands in the list of exact
    // names above. "requirements.txt" fits exactly, with nothing in between.
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
  };
  return between("requirements", ".txt") || between("constraints", ".txt") ||
         between("pylock.", ".toml");
}

// Hashes labelled fields in a fixed order, and the lists in the order they come, so the same
// entries in another order give another digest. The paths `venv` and `program` are left out: equal
// environments in different directories share a digest.
Result<std::string> python_env_digest(const PythonEnv& env, bool program) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  digest.update_counted("vortan-python-key 1");
  digest.update_counted("implementation");
  digest.update_counted(env.implementation);
  digest.update_counted("version");
  digest.update_counted(env.version);
  if (env.version.empty()) {
    // Without a version, the program itself tells interpreters apart.
    digest.update_counted("program");
    digest.update_counted(env.program_name);
    digest.update_counted(env.program_digest);
  }
  digest.update_counted("distributions");
  // The number of entries goes in before them, which marks where the distributions end and the
  // pins begin.
  digest.update_number(env.distributions.size());
  for (const std::string& entry : env.distributions) {
    digest.update_counted(entry);
  }
  digest.update_counted("pins");
  digest.update_number(env.pins.size());
  for (const PinFile& pin : env.pins) {
    digest.update_counted(pin.name);
    digest.update_counted(pin.digest);
  }
  // Ties this variant to the exact interpreter binary, even when the version is known.
  if (program) {
    digest.update_counted("local program");
    digest.update_counted(env.program_digest);
  }
  return digest.finish_hex();
}

// Both digests must be taken before the last line moves `env` into the result. The remote one
// leaves the program's digest out when a version is known, the local one includes it in any case.
Result<PythonEnvKey> python_env_key(PythonEnv env) {
  TRY_ASSIGN(std::string remote, python_env_digest(env, false));
  TRY_ASSIGN(std::string local, python_env_digest(env, true));
  return PythonEnvKey{std::move(env), std::move(remote), std::move(local)};
}

// The order of the lines is part of the format, since `parse_python_env` asks for each key in
// turn. Each list is preceded by its count, which tells the reader where it stops.
std::string format_python_env(const PythonEnv& env) {
  std::string text(k_header);
  text += "venv " + without_newlines(env.venv) + "\n";
  text += "implementation " + without_newlines(env.implementation) + "\n";
  text += "version " + without_newlines(env.version) + "\n";
  text += "program " + without_newlines(env.program) + "\n";
  text += "name " + without_newlines(env.program_name) + "\n";
  text += "digest " + env.program_digest + "\n";
  text += "distributions " + std::to_string(env.distributions.size()) + "\n";
  for (const std::string& entry : env.distributions) {
    text += without_newlines(entry) + "\n";
  }
  text += "pins " + std::to_string(env.pins.size()) + "\n";
  for (const PinFile& pin : env.pins) {
    // The digest goes first because it holds no space, so a file name with spaces still reads back
    // whole.
    text += pin.digest + " " + without_newlines(pin.name) + "\n";
  }
  return text;
}

std::optional<PythonEnv> parse_python_env(std::string_view text) {
  if (!text.starts_with(k_header)) {
    return std::nullopt;
  }
  text.remove_prefix(k_header.size());
  PythonEnv env;
  // Pairs each key with the field it fills, in the order `format_python_env` writes them; a
  // missing or misplaced line makes the whole text invalid.
  for (auto [key, field] : {std::pair{"venv", &env.venv},
                            {"implementation", &env.implementation},
                            {"version", &env.version},
                            {"program", &env.program},
                            {"name", &env.program_name},
                            {"digest", &env.program_digest}}) {
    auto value = take_line(text, key);
    if (!value) {
      return std::nullopt;
    }
    *field = std::string(*value);
  }
  auto count = take_count(text, "distributions");
  if (!count) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < *count; ++i) {
    std::size_t end = text.find('\n');
    // A line that is cut off or blank means damage: fewer entries than the count promised, or one
    // without a name.
    if (end == std::string_view::npos || end == 0) {
      return std::nullopt;
    }
    env.distributions.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  count = take_count(text, "pins");
  if (!count) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < *count; ++i) {
    std::size_t end = text.find('\n');
    std::size_t space = text.find(' ');
    // The npos tests come first so that `space + 1` cannot wrap. That sum reaching `end` covers
    // both an empty name and a space that belongs to a later line.
    if (end == std::string_view::npos || space == std::string_view::npos || space + 1 >= end ||
        !is_hex_digest(text.substr(0, space))) {
      return std::nullopt;
    }
    env.pins.push_back(PinFile{std::string(text.substr(space + 1, end - space - 1)),
                               std::string(text.substr(0, space))});
    text.remove_prefix(end + 1);
  }
  // Text left over after the counted pins means the counts and the content do not agree.
  if (!text.empty()) {
    return std::nullopt;
  }
  return env;
}

// An unknown implementation is shown like CPython, as "Python 3.11.7"; another one keeps its own
// name, as "PyPy 3.10.13". Without a version the program's name has to do.
std::string python_label(const PythonEnv& env) {
  if (!env.version.empty()) {
    const bool plain = env.implementation.empty() || env.implementation == "CPython";
    return (plain ? std::string("Python") : env.implementation) + " " + env.version;
  }
  if (!env.program_name.empty()) {
    return env.program_name;
  }
  return "no Python";
}

// Goes from the broadest difference to the narrowest and reports the first: label, interpreter
// binary, installed packages, pin files. Nothing is returned when all four agree.
std::optional<std::string> python_env_change(const PythonEnv& before, const PythonEnv& now) {
  const std::string old_label = python_label(before);
  const std::string new_label = python_label(now);
  if (old_label != new_label) {
    constexpr std::string_view k_plain = "Python ";
    // Avoids saying "Python" twice: "Python 3.11.7 → 3.12.1". Between different implementations
    // both labels are given in full.
    if (old_label.starts_with(k_plain) && new_label.starts_with(k_plain)) {
      return old_label + " → " + new_label.substr(k_plain.size());
    }
    return old_label + " → " + new_label;
  }
  // The labels are equal here, so this catches another build of the same version, or another
  // program of the same name.
  if (before.program_digest != now.program_digest) {
    return std::string("Python interpreter changed");
  }
  if (auto changed = distribution_change(before.distributions, now.distributions)) {
    return changed;
  }
  return pin_change(before.pins, now.pins);
}

// Gives a line such as "Python 3.11.7 (/usr/bin/python3), 1 installed distribution, no lockfiles".
// Unlike a change reason, it lists every pin file by name.
std::string python_env_summary(const PythonEnv& env) {
  // A program path without a version still goes through `python_label`, which falls back to the
  // program's name.
  std::string text = env.program.empty() && env.version.empty() ? std::string("no Python found")
                                                                : python_label(env);
  if (!env.program.empty()) {
    text += " (" + env.program + ")";
  }
  const std::size_t count = env.distributions.size();
  text += ", " + std::to_string(count) +
          (count == 1 ? " installed distribution" : " installed distributions");
  if (env.pins.empty()) {
    return text + ", no lockfiles";
  }
  text += ", lockfiles: ";
  for (std::size_t i = 0; i < env.pins.size(); ++i) {
    text += (i > 0 ? ", " : "") + env.pins[i].name;
  }
  return text;
}

}  // namespace vortan
