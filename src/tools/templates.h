#pragma once

#include <span>
#include <string_view>

namespace vortan {

// One project template offered by `init`: its name, the description shown in
// the prompt, and its tasks as a standalone configuration (`[tasks.<name>]`
// tables, every line ending in a line break).
struct ProjectTemplate {
  std::string_view name;
  std::string_view description;
  std::string_view body;
};

// The built-in templates in prompt order: python, fastapi, flask, django.
std::span<const ProjectTemplate> project_templates();

// The body of the template named exactly `name` (case-sensitive), or the
// fallback body.
std::string_view template_body(std::string_view name);

}  // namespace vortan
