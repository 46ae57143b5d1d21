#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/project_facts.h"

namespace vortan {

// One project template offered by `init`: its name and the description shown
// in the prompt.
struct ProjectTemplate {
  std::string_view name;
  std::string_view description;
};

// The built-in templates in prompt order: python, fastapi, flask, django.
std::span<const ProjectTemplate> project_templates();

// A template filled in for one project.
struct RenderedTemplate {
  // The tasks as a standalone configuration (`[tasks.<name>]` tables, every
  // line ending in a line break), with a closing comment naming each task
  // left out.
  std::string body;
  // "serve: no Flask app found ...": each task left out and why.
  std::vector<std::string> left_out;
  // "ruff (uv add --dev ruff)": each tool the tasks call that is not
  // installed, with how to add it (also written as the tasks' `hint`).
  std::vector<std::string> missing;
};

// The template named exactly `name` (case-sensitive) filled in from `facts`:
// commands reach the tools the way the project has them, inputs name only
// paths that exist, and a task whose command needs something not found is
// left out. Any other name gives the fallback configuration (one `hello`
// task).
RenderedTemplate render_template(std::string_view name, const ProjectFacts& facts);

}  // namespace vortan
