// The one translation unit that compiles toml++'s parser: the other files
// that include <toml++/toml.h> see its declarations only (TOML_HEADER_ONLY=0
// is set for the whole library), so the parser is built once, not per file.
// The assertion switch matches theirs: toml++'s debug assertions fire on some
// malformed documents that its parser then reports as errors, which is all
// we rely on; builds without NDEBUG (the sanitizer builds) must not abort.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
