#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/error.h"
#include "prompt/prompt.h"

namespace vortan {

// Writes a first configuration from a template into the working directory:
// a new `vortan.toml`, or a block appended to an existing `pyproject.toml`.
// `template_name` is a template, "auto", "interactive" (the default when
// absent) or any other name (the fallback template). Errors are plain errors
// (shown after "Error:"): an existing configuration, a cancelled prompt, and
// the operating system's error when reading or writing fails.
Status init_project(const std::optional<std::string>& template_name);

// `init_project` working in `directory`, asking `prompt` in the interactive
// mode and printing to `console`.
Status init_project_in(const std::filesystem::path& directory,
                       const std::optional<std::string>& template_name, Prompt& prompt,
                       Console& console);

// The template "auto" picks: django when `has_manage_py`, else fastapi or
// flask when `pyproject_text` mentions one (any letter case, fastapi first),
// else python (also when the pyproject could not be read: nullopt).
std::string detect_template(bool has_manage_py, const std::optional<std::string>& pyproject_text);

// Whether `pyproject_text` already configures vortan: the literal
// "[tool.vortan]", or any `tool.vortan` key or table (headers beginning with
// tool.vortan in any spelling, array tables, dotted keys). A file that does
// not parse as TOML is judged by its headers and keys line by line.
bool has_vortan_section(std::string_view pyproject_text);

// The exact text appended to a pyproject.toml for `body` (a standalone
// template body): a blank line, "[tool.vortan.tasks]", the body with its
// "[tasks." headers moved under "[tool.vortan.tasks.", and a closing line
// break.
std::string pyproject_append_text(std::string_view body);

}  // namespace vortan
