#pragma once

#include <string>
#include <string_view>

namespace vortan {

// Whether a task input is a glob pattern: it holds one of * ? [ { or \.
// Any other input names a path (a file, or every file beneath a directory).
bool has_glob_meta(std::string_view input);

// A path input in the form relative paths are compared in: a leading "./"
// and trailing "/" removed and "." components dropped, so "./src/" → "src",
// "./x.py" → "x.py" and "." → "" (the project root itself).
std::string normalize_input_path(std::string_view input);

// Whether `relative` (a path relative to the project root, no leading "./")
// lies at or below the normalised input `base`, comparing whole components.
// The empty base covers everything.
bool is_at_or_below(std::string_view relative, std::string_view base);

}  // namespace vortan
