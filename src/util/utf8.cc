#include "util/utf8.h"

#include <utility>

namespace vortan {

namespace {

constexpr char32_t k_replacement = 0xFFFD;

// The length of the well-formed sequence starting at `pos`, or 0 when the
// bytes there are ill-formed. Follows the table of well-formed byte sequences
// in the Unicode standard, so overlong forms and surrogates are rejected.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t left = text.size() - pos;
  auto continuation = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && byte(pos + i) >= lo && byte(pos + i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return continuation(1) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// How many bytes of an ill-formed sequence at `pos` one U+FFFD replaces: the
// lead byte plus the continuation bytes that still formed a valid prefix.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  }
  std::size_t length = 1;
  for (std::size_t i = 1; i <= need && pos + i < text.size(); ++i) {
    unsigned char b = byte(pos + i);
    if (b < lo || b > hi) {
      break;
    }
    ++length;
    lo = 0x80;
    hi = 0xBF;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t length = sequence_length(text, pos);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = sequence_length(text, pos);
    if (length > 0) {
      out.append(text.substr(pos, length));
      pos += length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += ill_formed_length(text, pos);
    }
  }
  return out;
}

std::string LossyUtf8Stream::feed(std::string_view piece) {
  std::string text = std::move(held_);
  text.append(piece);
  held_.clear();
  // The last byte that is no continuation byte starts a sequence (or is an
  // ill-formed byte of its own) wherever the text is cut, so decoding can
  // always stop right before it; when it is near the end, its sequence may
  // go on in the next piece.
  constexpr std::size_t k_longest_sequence = 4;
  std::size_t scan_from = text.size() > k_longest_sequence ? text.size() - k_longest_sequence : 0;
  for (std::size_t i = text.size(); i > scan_from; --i) {
    auto byte = static_cast<unsigned char>(text[i - 1]);
    if ((byte & 0xC0) != 0x80) {
      if (byte >= 0x80) {
        held_ = text.substr(i - 1);
        text.resize(i - 1);
      }
      break;
    }
  }
  return lossy_utf8(text);
}

std::string LossyUtf8Stream::finish() { return lossy_utf8(std::exchange(held_, {})); }

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  std::size_t length = sequence_length(text, pos);
  if (length == 0) {
    ++pos;
    return k_replacement;
  }
  auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  char32_t cp = 0;
  switch (length) {
    case 1:
      cp = byte(0);
      break;
    case 2:
      cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
           (byte(3) & 0x3F);
      break;
  }
  pos += length;
  return cp;
}

}  // namespace vortan
