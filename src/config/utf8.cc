/*
 * Decodes UTF-8 one sequence at a time, either to find the first malformed byte or to copy text
 * with U+FFFD in place of what is malformed. Both entry points advance by what `sequence_length`
 * returns, positive for a good sequence and negative for a bad prefix. It is never zero, so their
 * loops always end.
 */
#include "config/utf8.h"

namespace vortan {

namespace {

// The length of the well-formed sequence at `text[i]`, or the length of the
// malformed prefix to replace (at least 1) negated.
long sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length;
  // The lead byte narrows only the second byte's range; later bytes keep 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // overlong below U+0800
    } else if (lead == 0xED) {
      high = 0x9F;  // surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;  // overlong below U+10000
    } else if (lead == 0xF4) {
      high = 0x8F;  // above U+10FFFF
    }
  } else {
    return -1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      return -static_cast<long>(k);
    }
    unsigned char next = byte(i + k);
    unsigned char lo = k == 1 ? low : 0x80;
    unsigned char hi = k == 1 ? high : 0xBF;
    // The offending byte stays out of the prefix because it may begin a sequence itself: E2 82 41
    // gives -2, so the lossy copy is one U+FFFD and then "A".
    if (next < lo || next > hi) {
      return -static_cast<long>(k);
    }
  }
  return static_cast<long>(length);
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    long n = sequence_length(text, i);
    if (n < 0) {
      return i;
    }
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view text) {
  if (!first_invalid_utf8(text)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    long n = sequence_length(text, i);
    if (n > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace vortan
