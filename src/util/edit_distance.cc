#include "util/edit_distance.h"

#include <algorithm>
#include <numeric>

#include "util/utf8.h"

namespace vortan {

namespace {

// Invalid bytes decode to values above the Unicode range, one per byte, so
// they never equal a real character but still differ from each other.
constexpr char32_t k_invalid_base = 0x110000;

// Decodes the character at `text[i]`; sets `length` to the bytes it used.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  std::size_t next = i;
  char32_t code = next_code_point(text, next);
  length = next - i;
  auto byte = static_cast<unsigned char>(text[i]);
  // A single byte at or above 0x80 is never a character on its own.
  return length == 1 && byte >= 0x80 ? k_invalid_base + byte : code;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    out.push_back(decode_at(text, i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::size_t count_characters(std::string_view text) { return decode(text).size(); }

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::u32string left = decode(a);
  std::u32string right = decode(b);
  std::vector<std::size_t> row(right.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      std::size_t above = row[j];
      std::size_t substitute = diagonal + (left[i - 1] == right[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[right.size()];
}

std::optional<std::string> closest_match(std::string_view word,
                                         const std::vector<std::string>& candidates,
                                         std::size_t max_distance) {
  std::optional<std::string> best;
  std::size_t best_distance = max_distance + 1;
  for (const auto& candidate : candidates) {
    std::size_t distance = edit_distance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace vortan
