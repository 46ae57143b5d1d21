#pragma once

#include <optional>
#include <string_view>

namespace vortan {

// Whether the interpreter version `version` ("3.11.7"; a pre-release tail
// such as "rc1" is dropped) satisfies the version specifier `specifier`, as
// `requires-python` writes it: comma-separated clauses of ">=", "<=", ">",
// "<", "==", "!=" (both with an optional ".*"), "~=" and "===" over release
// numbers (">=3.10, <4", "~=3.11", "!=3.12.*"). Release numbers compare with
// missing ones taken as 0. Nothing when either cannot be read: a specifier
// with a pre-release, a local label or an epoch is not judged.
std::optional<bool> satisfies_requires_python(std::string_view version, std::string_view specifier);

}  // namespace vortan
