/*
 * Sorts task inputs into globs and paths and gives paths one comparable form. `classify_input`
 * tests for a glob first: a pattern keeps its text and takes its base from `fixed_directory`,
 * while a normalised path serves as both. `is_at_or_below` compares plain strings, so it relies on
 * that form.
 */
#include "config/task_inputs.h"

#include <filesystem>

namespace vortan {

bool has_glob_meta(std::string_view input) {
  return input.find_first_of("*?[{\\") != std::string_view::npos;
}

namespace {

// Whether `input` is already in normal form: relative, no empty, "." or ".."
// component, no trailing "/". Most inputs are, and need no rewriting.
bool already_normal(std::string_view input) {
  std::size_t start = 0;
  // `<=` gives a trailing slash one more round: for "src/", `start` reaches 4, the size, and the
  // empty component found there makes the answer no.
  while (start <= input.size()) {
    std::size_t slash = input.find('/', start);
    std::string_view component = input.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::string normalize_input_path(std::string_view input) {
  if (input.empty() || already_normal(input)) {
    return std::string(input);
  }
  // Purely textual: "a/b/../c" becomes "a/c" without looking at the disk, even if `b` is a
  // symbolic link.
  std::string normal = std::filesystem::path(input).lexically_normal().generic_string();
  // The size check keeps a lone "/" from becoming "", which would mean the project root.
  while (normal.size() > 1 && normal.back() == '/') {
    normal.pop_back();
  }
  if (normal == ".") {
    normal.clear();
  }
  return normal;
}

bool is_at_or_below(std::string_view relative, std::string_view base) {
  if (base.empty()) {
    return true;
  }
  if (relative.size() < base.size() || relative.substr(0, base.size()) != base) {
    return false;
  }
  // With base "src", "src2/a.py" has '2' after the prefix and is refused.
  return relative.size() == base.size() || relative[base.size()] == '/' || base.back() == '/';
}

namespace {

// The components of `glob` before the first one holding a metacharacter.
std::string fixed_directory(std::string_view glob) {
  std::string directory;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = glob.find('/', start);
    if (slash == std::string_view::npos) {
      // The last component names files, not a directory, so "a/b/c?.txt" gives "a/b".
      return directory;
    }
    std::string_view component = glob.substr(start, slash - start);
    if (has_glob_meta(component)) {
      return directory;
    }
    if (!directory.empty()) {
      directory.push_back('/');
    }
    directory.append(component);
    start = slash + 1;
  }
}

}  // namespace

TaskInput classify_input(std::string_view input) {
  if (has_glob_meta(input)) {
    return {TaskInput::Kind::Glob, std::string(input), fixed_directory(input)};
  }
  std::string path = normalize_input_path(input);
  return {TaskInput::Kind::Path, path, path};
}

}  // namespace vortan
