#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vortan {

// One meaningful line of an ignore file.
struct IgnorePattern {
  // The glob with the line's "!", leading "/" and trailing "/" removed;
  // escapes are kept for the glob compiler.
  std::string glob;
  bool negated = false;         // "!" in front: a match re-includes the path
  bool directory_only = false;  // trailing "/": matches directories only
  // A "/" at the start or in the middle ties the glob to the ignore file's
  // directory; otherwise it matches a name at any depth below it.
  bool anchored = false;

  bool operator==(const IgnorePattern&) const = default;
};

// Parses one line of an ignore file (without its line break). Nothing for a
// blank line, a comment ("#" first) or a line left without a pattern. Pure.
std::optional<IgnorePattern> parse_ignore_line(std::string_view line);

// What one ignore file says about a path.
enum class IgnoreVerdict { Unmatched, Ignored, Included };

// The compiled lines of one ignore file. Paths given to `check` are relative to
// the directory the file governs. Immutable; any thread may check.
class IgnoreRules {
 public:
  // Rules from the file's `text`; lines that do not compile are skipped.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return impl_ == nullptr; }
  // The verdict of the last line matching `relative` (a directory when
  // `is_dir`), or Unmatched.
  IgnoreVerdict check(std::string_view relative, bool is_dir) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The value of `core.excludesFile` in the git configuration `text`, if set
// (the last setting wins, quotes removed, "~/" left for the caller). Pure.
std::optional<std::string> excludes_file_setting(std::string_view text);

}  // namespace vortan
