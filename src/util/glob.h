#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortan {

// The two dialects of glob patterns the program reads.
enum class GlobDialect {
  // Task inputs: "*" and "?" cross "/", "**" as a whole component is zero or
  // more directories, [...] classes (with "!" or "^" negation), {a,b}
  // alternatives (nesting allowed) and "\" escapes.
  Inputs,
  // Ignore-file lines: as above, but "*", "?" and classes never match "/" and
  // braces are ordinary characters.
  Ignore,
};

// The RE2 syntax (without anchors; "." must match newlines) equivalent to the
// whole-path glob `pattern`. An error "error parsing glob '{pattern}': {fault}"
// when the pattern is malformed: an unclosed class or brace group, a trailing
// "\" or a reversed range.
Result<std::string> glob_to_regex(std::string_view pattern, GlobDialect dialect);

// A set of whole-path glob patterns in the `GlobDialect::Inputs` dialect,
// matched at once, case-sensitively. Immutable after compiling; any thread may
// match.
class GlobSet {
 public:
  // Compiles `patterns`. The error's message is the compiler's description of
  // the first malformed pattern, e.g. "error parsing glob '[ab': unclosed
  // character class; missing ']'".
  static Result<GlobSet> compile(const std::vector<std::string>& patterns);
  // Whether any pattern matches the whole of `path` (a path that is not valid
  // UTF-8 is matched in its lossy form, with U+FFFD for bad bytes).
  bool matches(std::string_view path) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vortan
