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

// One entry of a task's `inputs`, classified once so that pre-flight, the
// fingerprint and watch agree on what it selects.
struct TaskInput {
  enum class Kind { Path, Glob };
  Kind kind = Kind::Path;
  // For a path, the normalised path ("" for the project root); for a glob,
  // the pattern as written.
  std::string text;
  // The directory every selected file lies at or below: the path itself, or
  // a glob's components before the first one holding a metacharacter ("" when
  // the glob may match anywhere).
  std::string base;

  bool is_glob() const { return kind == Kind::Glob; }
};

// Classifies `input`: a glob when it holds a metacharacter, a path otherwise.
TaskInput classify_input(std::string_view input);

}  // namespace vortan
