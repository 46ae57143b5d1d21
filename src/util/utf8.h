#pragma once

#include <string>
#include <string_view>

namespace vortan {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, the way
// file names that are not UTF-8 are shown and hashed.
std::string lossy_utf8(std::string_view text);

// `lossy_utf8` over text that arrives in pieces: the results of `feed` for
// each piece and of `finish` at the end, joined, equal `lossy_utf8` of the
// whole. A sequence cut between two pieces is held back until the next.
class LossyUtf8Stream {
 public:
  std::string feed(std::string_view piece);
  std::string finish();

 private:
  std::string held_;
};

// Decodes one code point of well-formed or ill-formed UTF-8 at `text[pos]` and
// advances `pos`; an ill-formed byte gives U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace vortan
