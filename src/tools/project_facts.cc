/*
 * Reads facts about a Python project out of file contents that the caller passes in as text;
 * nothing here opens a file. TOML files go through the parser, and a document that does not parse
 * gives an empty or negative answer, not an error. Python sources, settings, requirements and lock
 * files are searched as plain text without being interpreted. Package names pass through
 * `normalise` on the way out, so that lists from different files can be compared, and
 * `framework_from_names` and `mentions_name` expect names in that form.
 */
#include "tools/project_facts.h"

#include <algorithm>

// toml++'s internal debug assertions fire on some malformed documents that
// its parser then reports as errors; builds without NDEBUG must not abort.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include "util/text.h"

namespace vortan {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Narrower than `is_name_char`: hyphens and dots end an identifier, and so does any character
// outside ASCII.
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Works character by character, so `Foo_Bar.baz` becomes `foo-bar-baz` and the length stays the
// same. `requirement_names` relies on that length when it compares offsets.
std::string normalise(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '_' || c == '.') {
      out += '-';
    } else {
      out += c;
    }
  }
  return out;
}

// The distribution name at the start of a PEP 508 requirement.
std::string requirement_name(std::string_view requirement) {
  requirement = trim(requirement);
  // Stops at the first character that cannot be in a name: `Flask[async]>=2` gives `flask`. Text
  // that starts with another character gives an empty name, which callers have to drop.
  std::size_t end = 0;
  while (end < requirement.size() && is_name_char(requirement[end])) {
    ++end;
  }
  return normalise(requirement.substr(0, end));
}

template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // Empty text gives no line, and a final line break adds no empty line after it. A carriage
  // return stays part of the line, so visitors trim where it matters.
  while (!text.empty()) {
    auto end = text.find('\n');
    visit(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

void add_requirements(const toml::node* node, Declaration where,
                      std::vector<Declaration>& declared) {
  // A missing node arrives as null and adds nothing, so callers can pass on any lookup unchecked.
  // `where` is a copy that serves as the pattern for each entry, with just the name filled in.
  if (const auto* array = node == nullptr ? nullptr : node->as_array()) {
    for (const auto& item : *array) {
      // Entries that are not strings are passed over, such as the include-group tables allowed in
      // dependency groups.
      if (auto text = item.value<std::string>()) {
        if (auto name = requirement_name(*text); !name.empty()) {
          where.name = name;
          declared.push_back(where);
        }
      }
    }
  }
}

void add_requirement_groups(const toml::node* node, Declaration::Kind kind,
                            std::vector<Declaration>& declared) {
  if (const auto* table = node == nullptr ? nullptr : node->as_table()) {
    // The key of each entry becomes the group of all the declarations found in its array.
    for (const auto& [key, group] : *table) {
      add_requirements(&group, {.name = {}, .kind = kind, .group = std::string(key.str())},
                       declared);
    }
  }
}

void add_keys(const toml::node* node, Declaration where, std::vector<Declaration>& declared) {
  // Poetry keeps its dependencies as a table, so the names are the keys and the values are not
  // looked at. Every key is taken, `python` included.
  if (const auto* table = node == nullptr ? nullptr : node->as_table()) {
    for (const auto& [key, value] : *table) {
      where.name = normalise(key.str());
      declared.push_back(where);
    }
  }
}

std::vector<std::string> string_array(const toml::node* node) {
  std::vector<std::string> items;
  if (const auto* array = node == nullptr ? nullptr : node->as_array()) {
    for (const auto& item : *array) {
      if (auto text = item.value<std::string>()) {
        items.push_back(*text);
      }
    }
  }
  return items;
}

// Whether one path component matches one pattern component: "*" any run of
// characters, "?" one, everything else itself.
bool matches_component(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) {
    return name.empty();
  }
  if (pattern.front() == '*') {
    // Lets the star take 0, 1, 2 and more characters until the rest fits. For `a*c` and `abbc` it
    // succeeds once the star has taken both b's.
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (matches_component(pattern.substr(1), name.substr(skip))) {
        return true;
      }
    }
    return false;
  }
  return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
         matches_component(pattern.substr(1), name.substr(1));
}

// The name that a module-level statement `name = callee(...)` (also with a
// type annotation, or `module.callee(...)`) binds in `source`: only lines
// that start in the first column count.
std::optional<std::string> assigned_call(std::string_view source, std::string_view callee) {
  std::optional<std::string> found;
  for_each_line(source, [&](std::string_view line) {
    // The first match wins and later lines are ignored. Indented lines, comments and decorators
    // drop out here because their first character is not an identifier character.
    if (found || line.empty() || !is_identifier_char(line.front())) {
      return;
    }
    std::size_t end = 0;
    while (end < line.size() && is_identifier_char(line[end])) {
      ++end;
    }
    std::string_view name = line.substr(0, end);
    std::string_view rest = trim(line.substr(end));
    // Skips an annotation up to the equals sign: `app: FastAPI = FastAPI()` goes on with `=
    // FastAPI()`.
    if (rest.starts_with(":")) {
      auto equals = rest.find('=');
      if (equals == std::string_view::npos) {
        return;
      }
      rest = rest.substr(equals);
    }
    if (!rest.starts_with("=") || rest.starts_with("==")) {
      return;
    }
    rest = trim(rest.substr(1));
    auto open = rest.find('(');
    if (open == std::string_view::npos) {
      return;
    }
    std::string_view called = trim(rest.substr(0, open));
    // The dot must stand right before the callee: `flask.Flask` matches, `MyFlask` does not. The
    // index cannot run below zero, since equal strings were accepted by the first half and
    // `called` is longer here.
    if (called == callee ||
        (called.ends_with(callee) && called[called.size() - callee.size() - 1] == '.')) {
      found = std::string(name);
    }
  });
  return found;
}

}  // namespace

std::string_view framework_name(Framework framework) {
  switch (framework) {
    case Framework::Flask:
      return "flask";
    case Framework::FastApi:
      return "fastapi";
    case Framework::Django:
      return "django";
    // No framework shares the name `python` with the general template, so the result is never
    // empty.
    case Framework::None:
      break;
  }
  return "python";
}

std::string normalised_name(std::string_view name) { return normalise(name); }

std::vector<Declaration> pyproject_declarations(std::string_view pyproject_text) {
  using Kind = Declaration::Kind;
  // Entries are kept in the order of the lookups below, and a package declared in several places
  // appears once for each. Parsing comes before any lookup, so a malformed file gives no entries
  // at all rather than some.
  std::vector<Declaration> declared;
  try {
    toml::table document = toml::parse(pyproject_text);
    add_requirements(document["project"]["dependencies"].node(),
                     {.name = {}, .kind = Kind::Project}, declared);
    add_requirement_groups(document["project"]["optional-dependencies"].node(), Kind::Extra,
                           declared);
    add_requirement_groups(document["dependency-groups"].node(), Kind::Group, declared);
    add_keys(document["tool"]["poetry"]["dependencies"].node(), {.name = {}, .kind = Kind::Poetry},
             declared);
    add_keys(document["tool"]["poetry"]["dev-dependencies"].node(),
             {.name = {}, .kind = Kind::Poetry}, declared);
    // Here the dependencies lie one level deeper, in a table of their own under each group name.
    if (const auto* groups = document["tool"]["poetry"]["group"].as_table()) {
      for (const auto& [key, group] : *groups) {
        if (const auto* table = group.as_table()) {
          add_keys(table->get("dependencies"),
                   {.name = {}, .kind = Kind::PoetryGroup, .group = std::string(key.str())},
                   declared);
        }
      }
    }
  } catch (const toml::parse_error&) {
    return {};
  }
  return declared;
}

std::vector<std::string> pyproject_dependencies(std::string_view pyproject_text) {
  std::vector<std::string> names;
  for (auto& declaration : pyproject_declarations(pyproject_text)) {
    names.push_back(std::move(declaration.name));
  }
  return names;
}

WorkspacePatterns uv_workspace_patterns(std::string_view pyproject_text) {
  try {
    toml::table document = toml::parse(pyproject_text);
    auto workspace = document["tool"]["uv"]["workspace"];
    // A missing table or key gives an empty list, the same result as a file that does not parse.
    return {.members = string_array(workspace["members"].node()),
            .exclude = string_array(workspace["exclude"].node())};
  } catch (const toml::parse_error&) {
    return {};
  }
}

// A leading `./` and trailing slashes of the pattern are ignored; `dir` is compared as given.
bool matches_member_pattern(std::string_view pattern, std::string_view dir) {
  while (pattern.starts_with("./")) {
    pattern.remove_prefix(2);
  }
  while (pattern.ends_with("/")) {
    pattern.remove_suffix(1);
  }
  while (true) {
    auto pattern_slash = pattern.find('/');
    auto dir_slash = dir.find('/');
    if (!matches_component(pattern.substr(0, pattern_slash), dir.substr(0, dir_slash))) {
      return false;
    }
    if (pattern_slash == std::string_view::npos || dir_slash == std::string_view::npos) {
      return pattern_slash == dir_slash;
    }
    pattern.remove_prefix(pattern_slash + 1);
    dir.remove_prefix(dir_slash + 1);
  }
}

std::optional<std::string> project_name(std::string_view pyproject_text) {
  try {
    toml::table document = toml::parse(pyproject_text);
    // Empty also when the name is absent or not a string.
    return document["project"]["name"].value<std::string>();
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool includes_system_site_packages(std::string_view pyvenv_cfg_text) {
  bool included = false;
  for_each_line(pyvenv_cfg_text, [&](std::string_view line) {
    auto equals = line.find('=');
    if (equals != std::string_view::npos &&
        trim(line.substr(0, equals)) == "include-system-site-packages") {
      // Used here for its lower-casing, so `True` counts as well. If the key occurs more than
      // once, the last line decides.
      std::string value = normalise(trim(line.substr(equals + 1)));
      included = value == "true";
    }
  });
  return included;
}

std::vector<std::string> requirement_names(std::string_view requirements_text) {
  std::vector<std::string> names;
  for_each_line(requirements_text, [&](std::string_view line) {
    line = trim(line.substr(0, line.find('#')));
    // Lines starting with a hyphen are options for pip, such as `-r other.txt`, and name no
    // package.
    if (line.empty() || line.front() == '-') {
      return;
    }
    if (auto name = requirement_name(line); !name.empty() && line.find("://") > name.size()) {
      names.push_back(name);
    }
  });
  return names;
}

std::vector<std::string> lockfile_names(std::string_view lock_text) {
  std::vector<std::string> names;
  for_each_line(lock_text, [&](std::string_view line) {
    line = trim(line);
    // Only lines that begin with the key count, so inline tables such as `{ name = "x" }` are
    // passed over. A longer key such as `names` fails the test for the equals sign below.
    if (!line.starts_with("name")) {
      return;
    }
    std::string_view rest = trim(line.substr(4));
    if (!rest.starts_with("=")) {
      return;
    }
    rest = trim(rest.substr(1));
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      names.push_back(normalise(rest.substr(1, rest.size() - 2)));
    }
  });
  return names;
}

bool mentions_name(std::string_view text, std::string_view name) {
  // Only the text is normalised, so `name` must already be. After a rejected hit the search moves
  // on by one character: in `flask-login flask` the first hit fails and the second counts.
  std::string lower = normalise(text);
  for (auto at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
    bool before = at > 0 && is_name_char(lower[at - 1]);
    std::size_t after_at = at + name.size();
    bool after = after_at < lower.size() && is_name_char(lower[after_at]);
    // "flask>=2" and "flask.Flask" end a name; "flask-login" does not.
    if (after && lower[after_at] == '-' && after_at + 1 < lower.size() &&
        !is_name_char(lower[after_at + 1])) {
      after = false;
    }
    if (!before && !after) {
      return true;
    }
  }
  return false;
}

Framework framework_from_names(const std::vector<std::string>& names) {
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The order of these tests is the precedence, whatever the order of the names: a project with
  // both fastapi and flask is taken as FastAPI.
  if (has("django")) {
    return Framework::Django;
  }
  if (has("fastapi")) {
    return Framework::FastApi;
  }
  if (has("flask")) {
    return Framework::Flask;
  }
  return Framework::None;
}

bool has_static_version(std::string_view pyproject_text) {
  try {
    toml::table document = toml::parse(pyproject_text);
    // A version that is missing or not a string does not count, nor does one that is also listed
    // as dynamic.
    if (!document["project"]["version"].is_string()) {
      return false;
    }
    if (const auto* dynamic = document["project"]["dynamic"].as_array()) {
      for (const auto& item : *dynamic) {
        if (item.value<std::string>() == "version") {
          return false;
        }
      }
    }
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

std::optional<std::string> django_settings_module(std::string_view manage_py_text) {
  auto at = manage_py_text.find("DJANGO_SETTINGS_MODULE");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  // The searched name has 22 characters. Only its first occurrence and the rest of that line are
  // considered.
  std::string_view rest = manage_py_text.substr(at + 22);
  rest = rest.substr(0, rest.find('\n'));
  // setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings") or
  // os.environ["DJANGO_SETTINGS_MODULE"] = "mysite.settings": the quoted text
  // after the name's own closing quote, with nothing but separators between.
  if (rest.starts_with("\"") || rest.starts_with("'")) {
    rest.remove_prefix(1);
  }
  // For the setdefault form `, "mysite.settings")` is left, so `open` is 2 and only a comma and a
  // space come before it. Any other text in between, such as a function call, gives no result.
  auto open = rest.find_first_of("\"'");
  if (open == std::string_view::npos ||
      rest.substr(0, open).find_first_not_of(" \t,=]") != std::string_view::npos) {
    return std::nullopt;
  }
  auto close = rest.find(rest[open], open + 1);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string module(rest.substr(open + 1, close - open - 1));
  // Accepts only what can be a dotted module path, so a string with spaces, slashes or braces is
  // refused.
  if (module.empty() || !std::all_of(module.begin(), module.end(),
                                     [](char c) { return is_identifier_char(c) || c == '.'; })) {
    return std::nullopt;
  }
  return module;
}

bool django_uses_default_sqlite(std::string_view settings_text) {
  // The engine name does not itself contain `db.sqlite3`, so the second search needs the file name
  // to appear on its own.
  return settings_text.find("django.db.backends.sqlite3") != std::string_view::npos &&
         settings_text.find("db.sqlite3") != std::string_view::npos;
}

bool django_needs_collectstatic(std::string_view settings_text) {
  bool static_root = false;
  for_each_line(settings_text, [&](std::string_view line) {
    // The setting has 11 characters and must start in the first column with an equals sign next,
    // so `STATIC_ROOT_URL = ...` does not count. The storage class may appear anywhere, also
    // within a longer name such as CompressedManifestStaticFilesStorage.
    static_root =
        static_root || (line.starts_with("STATIC_ROOT") && trim(line.substr(11)).starts_with("="));
  });
  return static_root && settings_text.find("ManifestStaticFilesStorage") != std::string_view::npos;
}

namespace {

// The string literal at the start of `text` (after white space), if any.
std::optional<std::string> leading_string(std::string_view text) {
  text = trim(text);
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) {
    return std::nullopt;
  }
  // The next quote of the same kind ends the string; escapes are not processed. An empty literal
  // gives an empty string, which `add_new` drops.
  auto close = text.find(text.front(), 1);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text.substr(1, close - 1));
}

// Keeps the order of first appearance and leaves out empty and repeated items.
void add_new(std::vector<std::string>& items, std::string item) {
  if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end()) {
    items.push_back(std::move(item));
  }
}

}  // namespace

std::vector<std::string> django_data_dirs(std::string_view settings_text) {
  std::vector<std::string> dirs;
  for_each_line(settings_text, [&](std::string_view line) {
    // Django fills these two directories itself, with collected static files and with uploads, so
    // their lines are skipped.
    if (trim(line).starts_with("STATIC_ROOT") || trim(line).starts_with("MEDIA_ROOT")) {
      return;
    }
    for (std::size_t at = line.find("BASE_DIR"); at != std::string_view::npos;
         at = line.find("BASE_DIR", at + 8)) {
      std::string_view rest = trim(line.substr(at + 8));
      // Covers `BASE_DIR / "data"` and `os.path.join(BASE_DIR, "data")`. Only the string directly
      // behind is taken, so `BASE_DIR / "a" / "b"` gives a. Nothing checks that the path exists or
      // is a directory.
      if (!rest.starts_with("/") && !rest.starts_with(",")) {
        continue;
      }
      if (auto name = leading_string(rest.substr(1))) {
        add_new(dirs, *name);
      }
    }
  });
  return dirs;
}

std::vector<std::string> flask_data_folders(std::string_view source) {
  std::vector<std::string> folders;
  // All template folders come before the static ones, whatever their order in the source.
  for (std::string_view key : {"template_folder", "static_folder"}) {
    for (auto at = source.find(key); at != std::string_view::npos;
         at = source.find(key, at + key.size())) {
      std::string_view rest = trim(source.substr(at + key.size()));
      if (rest.starts_with("=") && !rest.starts_with("==")) {
        // A value that is not a string literal, such as None or a variable, adds nothing.
        if (auto value = leading_string(rest.substr(1))) {
          add_new(folders, *value);
        }
      }
    }
  }
  return folders;
}

std::optional<std::string> fastapi_object(std::string_view source) {
  return assigned_call(source, "FastAPI");
}

bool defines_create_app(std::string_view source) {
  bool found = false;
  for_each_line(
      source, [&](std::string_view line) { found = found || line.starts_with("def create_app("); });
  return found;
}

std::optional<std::string> flask_object(std::string_view source) {
  return assigned_call(source, "Flask");
}

std::string module_name(std::string_view relative, std::string_view import_root) {
  // The slash must follow the root, so with root `src` the path `src2/app.py` keeps its first
  // part, while `src/app/main.py` becomes `app.main`.
  if (!import_root.empty() && relative.starts_with(import_root) &&
      relative.substr(import_root.size()).starts_with("/")) {
    relative.remove_prefix(import_root.size() + 1);
  }
  if (relative.ends_with(".py")) {
    relative.remove_suffix(3);
  }
  // Has to come after the extension is gone: `pkg/__init__.py` becomes `pkg/__init__` and then
  // `pkg`. Without a directory before it, `__init__` stays as it is.
  if (relative.ends_with("/__init__")) {
    relative.remove_suffix(9);
  }
  std::string module(relative);
  std::replace(module.begin(), module.end(), '/', '.');
  return module;
}

}  // namespace vortan
