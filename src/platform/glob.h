#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortan::platform {

// A set of whole-path glob patterns ("*" and "?" cross "/", "**" components,
// [...] classes, {a,b} alternatives, "\" escapes; case-sensitive) matched at
// once. Immutable after compiling; any thread may match.
class GlobSet {
 public:
  // Compiles `patterns`; an error naming the pattern and its fault when one is
  // malformed.
  static Result<GlobSet> compile(const std::vector<std::string>& patterns);
  // Whether any pattern matches the whole of `path`.
  bool matches(std::string_view path) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vortan::platform
