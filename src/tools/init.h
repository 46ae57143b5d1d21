#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/error.h"
#include "platform/env.h"
#include "prompt/prompt.h"

namespace vortan {

// Writes a first configuration from a template into the working directory:
// a new `vortan.toml`, or a block appended to an existing `pyproject.toml`.
// `template_name` is a template, "auto", "interactive" (the default when
// absent) or any other name (the fallback template). Unless `here`, a working
// directory below an already configured project is refused. Errors are plain
// errors (shown after "Error:"): an enclosing or existing configuration, a
// cancelled prompt, and the operating system's error when reading or writing
// fails.
Status init_project(Console& console, const std::optional<std::string>& template_name, bool here,
                    const platform::Env& env);

// `init_project` working in `directory` (without the look upward), asking
// `prompt` in the interactive mode and printing to `console`. The template is
// filled in from what `scan_project` finds there; tools are looked up in
// `search_path` when the project has neither a virtual environment nor a
// lockfile. Prints what was detected and left out, and runs nothing.
Status init_project_in(const std::filesystem::path& directory,
                       const std::optional<std::string>& template_name, Prompt& prompt,
                       Console& console, std::string_view search_path = {});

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
