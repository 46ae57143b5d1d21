/*
 * Turns a template name and the facts scanned from a directory into a first configuration, written
 * as a new file or onto the end of an existing pyproject.toml. `init_project` looks upward for an
 * enclosing project and then hands over to `init_project_in`, which settles the name, scans,
 * renders, writes and reports. The same section test decides whether an enclosing pyproject.toml
 * counts and whether the local one may be appended to. The checks come before the write, so a
 * refusal leaves the files as they were.
 */
#include "tools/init.h"

#include "config/discover.h"
#include "platform/env.h"
#include "platform/files.h"
#include "tools/project_facts.h"
#include "tools/templates.h"
#include "util/text.h"
#include "util/utf8.h"

// toml++'s internal debug assertions fire on some malformed documents that
// its parser then reports as errors, which is all we rely on; builds without
// NDEBUG (the sanitizer builds) must not abort on them.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include <cerrno>
#include <vector>

namespace vortan {

namespace {

constexpr std::string_view k_whitespace = " \t\r\n\f\v";

// The whole file as UTF-8 text; the OS error, or a decoder error for bytes
// that are not UTF-8.
Result<std::string> read_text(const std::filesystem::path& path) {
  TRY_ASSIGN(std::string text, platform::read_file(path));
  if (!is_valid_utf8(text)) {
    return make_error("stream did not contain valid UTF-8");
  }
  return text;
}

// The key segments of a TOML key as written ("tool . 'vortan'.x" gives tool,
// vortan, x). Quotes are removed without processing escapes, which is enough
// to recognise the two names that matter here.
std::vector<std::string> key_segments(std::string_view key) {
  // The last segment is added after the loop, so even an empty key gives one segment. A dot inside
  // quotes does not split: `"a.b".c` gives a.b and c. A quote left open takes in the rest of the
  // key, so malformed text still gives a result.
  std::vector<std::string> segments;
  std::string current;
  char quote = 0;
  for (char c : key) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      segments.emplace_back(trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  segments.emplace_back(trim(current));
  return segments;
}

// Longer paths count too, such as tool.vortan.tasks.test; `tool` alone does not.
bool names_vortan(const std::vector<std::string>& path) {
  return path.size() >= 2 && path[0] == "tool" && path[1] == "vortan";
}

// The line-by-line judgement for text that does not parse: table headers and
// `key = value` lines are read as key paths, and a path under tool.vortan
// counts.
bool scan_for_vortan(std::string_view text) {
  // The path of the latest header, which is put before the keys below it. Under `[tool]`, the line
  // `vortan.x = 1` gives tool, vortan, x and counts; above any header the same line gives vortan,
  // x and does not.
  std::vector<std::string> table;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      line.remove_prefix(line.starts_with("[[") ? 2 : 1);
      // Without a closing bracket `close` is npos and the rest of the line is taken, so the
      // unfinished header `[tool.vortan` is still recognised.
      auto close = line.find(']');
      table = key_segments(line.substr(0, close));
      if (names_vortan(table)) {
        return true;
      }
      continue;
    }
    auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    auto path = table;
    for (auto& segment : key_segments(line.substr(0, equals))) {
      path.push_back(std::move(segment));
    }
    if (names_vortan(path)) {
      return true;
    }
  }
  return false;
}

// The width is counted in bytes, and longer text is returned whole, not cut.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string padded(text);
  if (padded.size() < width) {
    padded.append(width - padded.size(), ' ');
  }
  return padded;
}

Result<std::string> choose_interactively(Prompt& prompt) {
  std::vector<std::string> options;
  for (const auto& t : project_templates()) {
    options.push_back(pad_right(t.name, 10) + " - " + std::string(t.description));
  }
  TRY_ASSIGN(auto index, prompt.select("Choose a project template:", options,
                                       "↑↓ to move, enter to select, type to filter"));
  // An index outside the list falls back to python instead of reading past the end.
  if (index >= options.size()) {
    return std::string("python");
  }
  // The name is taken back out of the option text: `flask`, padded to ten characters, ends at its
  // first space. A template name containing white space would be cut short here.
  std::string_view chosen = trim(options[index]);
  auto word_end = chosen.find_first_of(k_whitespace);
  std::string_view word = chosen.substr(0, word_end);
  return word.empty() ? std::string("python") : std::string(word);
}

}  // namespace

bool has_vortan_section(std::string_view pyproject_text) {
  // This plain search matches the literal anywhere, even in a comment or in a file that does not
  // parse. Otherwise anything found at tool.vortan counts, and a parse error leads to the line
  // scan instead of being reported.
  if (pyproject_text.find("[tool.vortan]") != std::string_view::npos) {
    return true;
  }
  try {
    toml::table document = toml::parse(pyproject_text);
    return static_cast<bool>(document["tool"]["vortan"]);
  } catch (const toml::parse_error&) {
    return scan_for_vortan(pyproject_text);
  }
}

// Goes through the body line by line. A carriage return at the end of a line is dropped and lines
// of white space become empty, while other lines keep their indentation.
std::string pyproject_append_text(std::string_view body) {
  std::string block = "\n[tool.vortan.tasks]\n";
  while (!body.empty()) {
    auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    std::string_view trimmed = trim(line);
    if (trimmed.size() > 6 && trimmed.starts_with("[tasks.")) {
      std::string moved(line);
      // The searched text has 7 characters and its replacement 19, so the search goes on just
      // behind the inserted text. `[tasks.test]` becomes `[tool.vortan.tasks.test]`.
      for (auto at = moved.find("[tasks."); at != std::string::npos;
           at = moved.find("[tasks.", at + 19)) {
        moved.replace(at, 7, "[tool.vortan.tasks.");
      }
      block += moved;
    } else if (!trimmed.empty()) {
      block += line;
    }
    block += '\n';
  }
  // Two line breaks now stand before the table header, one from here and one from `block`. If the
  // file's last line is unfinished, the first ends it and the second makes the blank line.
  return "\n" + block + "\n";
}

namespace {

// The lines that tell what was found, what the tasks call and what was left
// out.
std::vector<std::string> init_report(const ProjectFacts& facts, const RenderedTemplate& rendered) {
  std::vector<std::string> lines;
  if (facts.framework != Framework::None) {
    lines.push_back("Framework: " + std::string(framework_name(facts.framework)) + " (from " +
                    facts.framework_source + ")");
  }
  std::string code;
  for (const auto& path : facts.code) {
    code += (code.empty() ? "" : ", ") + path;
  }
  if (facts.tests) {
    code += (code.empty() ? "" : ", ") + *facts.tests;
  }
  // The members' paths join the same list, after those of the project itself.
  for (const auto& member : facts.members) {
    for (const auto& path : member.code) {
      code += (code.empty() ? "" : ", ") + path;
    }
    if (member.tests) {
      code += (code.empty() ? "" : ", ") + *member.tests;
    }
  }
  lines.push_back("Code     : " + (code.empty() ? std::string("no Python code found") : code));
  if (!facts.members.empty()) {
    std::string members;
    for (const auto& member : facts.members) {
      members += (members.empty() ? "" : ", ") + member.name + " (" + member.dir + ")";
    }
    lines.push_back("Members  : " + members);
  }
  switch (facts.runner) {
    case ToolRunner::Venv:
      lines.push_back("Tools    : from " + facts.venv + "/bin");
      break;
    case ToolRunner::Uv:
      lines.emplace_back("Tools    : through uv run (uv.lock, no .venv)");
      break;
    case ToolRunner::Poetry:
      lines.emplace_back("Tools    : through poetry run (poetry.lock, no .venv)");
      break;
    case ToolRunner::Path:
      lines.emplace_back("Tools    : from PATH (no .venv or lockfile)");
      break;
  }
  for (const auto& tool : rendered.missing) {
    lines.push_back("Missing  : " + tool);
  }
  for (const auto& task : rendered.left_out) {
    lines.push_back("Left out : " + task);
  }
  return lines;
}

// The project file of a configured project that the working directory lies
// below, if any.
Result<std::optional<std::filesystem::path>> enclosing_project() {
  TRY_ASSIGN(std::filesystem::path here, platform::working_directory());
  auto location = find_config();
  // A project rooted in the working directory itself does not enclose it. That case is left to
  // `init_project_in`, which has its own errors for it.
  if (!location || location->root == here) {
    return std::optional<std::filesystem::path>();
  }
  if (location->source.kind == ConfigSource::Kind::Pyproject) {
    // A pyproject.toml that cannot be read or has no vortan section does not stop a new project
    // below it.
    auto text = read_text(location->source.path);
    if (!text || !has_vortan_section(*text)) {
      return std::optional<std::filesystem::path>();
    }
  }
  return std::optional<std::filesystem::path>(location->source.path);
}

}  // namespace

Status init_project_in(const std::filesystem::path& directory,
                       const std::optional<std::string>& template_name, Prompt& prompt,
                       Console& console, std::string_view search_path) {
  const auto standalone = directory / "vortan.toml";
  const auto pyproject = directory / "pyproject.toml";
  if (platform::path_exists(standalone)) {
    return make_error("Vortan is already initialized (vortan.toml exists).");
  }

  // Filled at most once: `auto` needs the scan to choose a name, while the other known templates
  // get theirs further down.
  std::optional<ProjectFacts> facts;
  std::string name = template_name.value_or("interactive");
  if (name == "auto") {
    facts = scan_project(directory, search_path);
    name = facts->framework == Framework::None ? "python"
                                               : std::string(framework_name(facts->framework));
    console.out("🚀 Auto-detected: " + name + "\n");
  }
  if (name == "interactive") {
    TRY_ASSIGN(name, choose_interactively(prompt));
  }
  bool known = false;
  for (const auto& t : project_templates()) {
    known = known || t.name == name;
  }
  // A name that is no template is rendered from empty facts and gets no report. For a known one
  // `facts` is set after this step, which the `*facts` of the report relies on.
  if (known && !facts) {
    facts = scan_project(directory, search_path);
  }
  RenderedTemplate rendered = render_template(name, facts.value_or(ProjectFacts{}));

  if (!platform::path_exists(pyproject)) {
    TRY(platform::create_file(standalone, rendered.body));
    console.out("✔ Created vortan.toml\n");
  } else {
    TRY_ASSIGN(auto text, read_text(pyproject));
    // Tested before appending, because TOML does not allow the same table to be defined twice.
    if (has_vortan_section(text)) {
      return make_error("Vortan is already initialized in pyproject.toml");
    }
    TRY(platform::append_to_file(pyproject, pyproject_append_text(rendered.body)));
    console.out("✔ Updated pyproject.toml\n");
  }

  // Although this looks after the write, pyproject.toml is listed only if it was there before,
  // since the only file created above is vortan.toml.
  std::string detected;
  for (auto [entry, word] : {std::pair{".venv", "venv"}, std::pair{"requirements.txt", "pip"},
                             std::pair{"pyproject.toml", "pyproject"}}) {
    if (platform::path_exists(directory / entry)) {
      detected += (detected.empty() ? "" : ", ") + std::string(word);
    }
  }
  if (!detected.empty()) {
    console.out("  Detected : " + detected + "\n");
  }
  if (known) {
    for (const auto& line : init_report(*facts, rendered)) {
      console.out("  " + line + "\n");
    }
    console.out(
        "Nothing was run. See the tasks with 'vortan tasks'; 'vortan run ci' checks it all.\n");
  }
  return ok();
}

Status init_project(Console& console, const std::optional<std::string>& template_name, bool here,
                    const platform::Env& env) {
  // `here` skips just the look upward; the checks of the directory itself still apply.
  if (!here) {
    TRY_ASSIGN(auto enclosing, enclosing_project());
    if (enclosing) {
      return make_error("This directory already belongs to the project configured in " +
                        enclosing->string() +
                        "; run vortan from there, or use 'vortan init --here' to configure this "
                        "directory as a project of its own.");
    }
  }
  auto prompt = make_terminal_prompt();
  return init_project_in(".", template_name, *prompt, console,
                         env.contains("PATH") ? env.at("PATH") : std::string());
}

}  // namespace vortan
