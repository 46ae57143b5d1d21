#include "tools/init.h"
#include "platform/process_console.h"

#include "platform/files.h"
#include "tools/templates.h"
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

std::string_view trim(std::string_view text) {
  auto begin = text.find_first_not_of(k_whitespace);
  if (begin == std::string_view::npos) {
    return {};
  }
  auto end = text.find_last_not_of(k_whitespace);
  return text.substr(begin, end - begin + 1);
}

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

bool names_vortan(const std::vector<std::string>& path) {
  return path.size() >= 2 && path[0] == "tool" && path[1] == "vortan";
}

// The line-by-line judgement for text that does not parse: table headers and
// `key = value` lines are read as key paths, and a path under tool.vortan
// counts.
bool scan_for_vortan(std::string_view text) {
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

// Unicode lower case, as far as it matters for finding ASCII words: ASCII
// letters, the Kelvin sign (lower case k) and the dotted capital I (lower case
// i followed by a combining dot).
std::string to_lower(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\u212A")) {
      lower += 'k';
      i += 2;
    } else if (rest.starts_with("\u0130")) {
      lower += "i\u0307";
      i += 1;
    } else {
      char c = text[i];
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return lower;
}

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
  if (index >= options.size()) {
    return std::string("python");
  }
  std::string_view chosen = trim(options[index]);
  auto word_end = chosen.find_first_of(k_whitespace);
  std::string_view word = chosen.substr(0, word_end);
  return word.empty() ? std::string("python") : std::string(word);
}

}  // namespace

std::string detect_template(bool has_manage_py, const std::optional<std::string>& pyproject_text) {
  if (has_manage_py) {
    return "django";
  }
  if (!pyproject_text) {
    return "python";
  }
  std::string lower = to_lower(*pyproject_text);
  if (lower.find("fastapi") != std::string::npos) {
    return "fastapi";
  }
  if (lower.find("flask") != std::string::npos) {
    return "flask";
  }
  return "python";
}

bool has_vortan_section(std::string_view pyproject_text) {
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
  return "\n" + block + "\n";
}

Status init_project_in(const std::filesystem::path& directory,
                       const std::optional<std::string>& template_name, Prompt& prompt,
                       Console& console) {
  const auto standalone = directory / "vortan.toml";
  const auto pyproject = directory / "pyproject.toml";
  if (platform::path_exists(standalone)) {
    return make_error("Vortan is already initialized (vortan.toml exists).");
  }

  std::string name = template_name.value_or("interactive");
  if (name == "auto") {
    std::optional<std::string> text;
    if (auto read = read_text(pyproject)) {
      text = std::move(read).value();
    }
    name = detect_template(platform::path_exists(directory / "manage.py"), text);
    console.out("🚀 Auto-detected: " + name + "\n");
  }
  if (name == "interactive") {
    TRY_ASSIGN(name, choose_interactively(prompt));
  }
  std::string_view body = template_body(name);

  if (!platform::path_exists(pyproject)) {
    TRY(platform::create_file(standalone, body));
    console.out("✔ Created vortan.toml\n");
  } else {
    TRY_ASSIGN(auto text, read_text(pyproject));
    if (has_vortan_section(text)) {
      return make_error("Vortan is already initialized in pyproject.toml");
    }
    TRY(platform::append_to_file(pyproject, pyproject_append_text(body)));
    console.out("✔ Updated pyproject.toml\n");
  }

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
  return ok();
}

Status init_project(const std::optional<std::string>& template_name) {
  auto prompt = make_terminal_prompt();
  return init_project_in(".", template_name, *prompt, process_console());
}

}  // namespace vortan
