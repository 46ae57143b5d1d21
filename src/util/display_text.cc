/*
 * Measures, cuts and cleans UTF-8 text for a terminal. Width is counted by cluster: decode reads
 * one character, next_cluster adds the marks that follow it, and both display_width and
 * truncate_to_width step through the text that way, so what one cuts the other measures alike.
 * Replacing or escaping control characters works on single characters instead. paint_to_width
 * combines cutting and measuring, and adds colour only afterwards. The functions keep no state
 * between calls.
 */
#include "util/display_text.h"

#include "util/utf8.h"

namespace vortan {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;
  std::size_t length;
  // Tells an ill-formed byte apart from a U+FFFD that really stands in the text, which takes three
  // bytes and is valid.
  bool valid;
};

// One UTF-8 character at the start of `text` (not empty). Overlong forms,
// surrogates and truncated sequences are invalid and take one byte.
Decoded decode(std::string_view text) {
  // next_code_point moves this position past the character, so starting from 0 it ends up as the
  // character's length in bytes.
  std::size_t length = 0;
  char32_t cp = next_code_point(text, length);
  // Only an ill-formed byte is a one-byte character at or above 0x80.
  bool valid = length > 1 || static_cast<unsigned char>(text[0]) < 0x80;
  return {cp, length, valid};
}

struct Range {
  char32_t first;
  char32_t last;
};

// Both ends of a range are inclusive. The scan is linear, so the tables need not be sorted for the
// answer to be right.
bool in_ranges(char32_t cp, const Range* ranges, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (cp >= ranges[i].first && cp <= ranges[i].last) {
      return true;
    }
  }
  return false;
}

constexpr Range k_zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},   {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// East Asian wide characters and the emoji that terminals draw two cells wide
// by default.
constexpr Range k_wide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD},
};

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Zero width is tested first and wins if a code point were ever listed in both tables. Control
// characters also give 0, so a caller that must tell them from combining marks has to ask
// is_control itself.
std::size_t code_point_width(char32_t cp) {
  if (is_control(cp) || in_ranges(cp, k_zero_width, std::size(k_zero_width))) {
    return 0;
  }
  return in_ranges(cp, k_wide, std::size(k_wide)) ? 2 : 1;
}

// A base character with the zero-width characters that follow it.
struct Cluster {
  std::size_t bytes;
  std::size_t width;
};

// `text` must not be empty. An "e" followed by U+0301 gives 3 bytes and width 1. An ill-formed
// byte counts one column and can still take marks that follow it.
Cluster next_cluster(std::string_view text) {
  Decoded first = decode(text);
  std::size_t bytes = first.length;
  std::size_t width = first.valid ? code_point_width(first.code_point) : 1;
  // Also true for a control character. Such a start forms a cluster of its own with width 0 and
  // takes nothing after it.
  bool base_is_mark = width == 0;
  while (!base_is_mark && bytes < text.size()) {
    Decoded next = decode(text.substr(bytes));
    // Control characters have width 0 too, so without their own test they would be joined to the
    // character before them.
    if (!next.valid || is_control(next.code_point) || code_point_width(next.code_point) != 0) {
      break;
    }
    // U+2764 is one column by the tables; with U+FE0F after it the cluster has 6 bytes and width
    // 2. A base that is already wide stays at 2.
    if (next.code_point == 0xFE0F && width == 1) {
      width = 2;  // the emoji selector asks for the two-cell picture
    }
    bytes += next.length;
  }
  return {bytes, width};
}

}  // namespace

std::size_t display_width(std::string_view text) {
  // Text of ASCII alone (nearly every name and line) is one column for each
  // printable byte: only a byte at or above 0x80 joins a cluster or widens it.
  std::size_t width = 0;
  bool ascii = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      ascii = false;
      break;
    }
    width += byte >= 0x20 && byte != 0x7F ? 1 : 0;
  }
  if (ascii) {
    return width;
  }
  // The count so far is dropped, because a later character can change an ASCII one: "1" followed
  // by U+FE0F takes two columns.
  width = 0;
  while (!text.empty()) {
    Cluster cluster = next_cluster(text);
    width += cluster.width;
    text.remove_prefix(cluster.bytes);
  }
  return width;
}

std::string truncate_to_width(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    Cluster cluster = next_cluster(text.substr(end));
    // A wide character that would cross the limit is left out whole, so the result can be narrower
    // than `columns`: "a" and a two-column character cut to 2 give "a". Clusters of width 0 still
    // fit when no column is left.
    if (width + cluster.width > columns) {
      break;
    }
    width += cluster.width;
    end += cluster.bytes;
  }
  return std::string(text.substr(0, end));
}

// The width can change: a control character counts 0 columns before and 1 as a space. Measure or
// cut the result, not the input.
std::string printable(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    Decoded d = decode(text);
    if (!d.valid) {
      result += k_replacement;
    } else if (is_control(d.code_point)) {
      result += ' ';
    } else {
      result += text.substr(0, d.length);
    }
    text.remove_prefix(d.length);
  }
  return result;
}

namespace {

std::string escape_controls(std::string_view raw, bool keep_line_breaks) {
  // Ill-formed bytes are replaced first, so the loop below copies only well-formed characters.
  std::string text = lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    // Tab stays in both modes and a line feed only when asked for; a carriage return is escaped in
    // both.
    bool control = (cp < 0x20 && cp != '\t' && !(keep_line_breaks && cp == '\n')) ||
                   (cp >= 0x7F && cp <= 0x9F);
    // Control characters end at 0x9F, so two hex digits are enough: 0x1B becomes "\x1b", and
    // U+009B, two bytes in UTF-8, becomes "\x9b".
    if (control) {
      static constexpr char k_hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(k_hex[(cp >> 4) & 0xF]);
      out.push_back(k_hex[cp & 0xF]);
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

}  // namespace

std::string display(std::string_view text) { return escape_controls(text, false); }

std::string display_lines(std::string_view text) { return escape_controls(text, true); }

std::u32string code_points(std::string_view text) {
  std::u32string result;
  while (!text.empty()) {
    Decoded d = decode(text);
    result += d.code_point;
    text.remove_prefix(d.length);
  }
  return result;
}

std::string paint_to_width(const std::vector<Painted>& pieces, std::size_t columns, bool colour) {
  std::string line;
  std::size_t left = columns;
  for (const auto& piece : pieces) {
    std::string text = truncate_to_width(piece.text, left);
    // Cannot wrap below zero, since the text was just cut to at most `left` columns.
    left -= display_width(text);
    if (!text.empty()) {
      line += paint(text, piece.style, colour);
    }
    // A shortened piece ends the line even if columns remain. With 3 columns, "ab" plus a wide
    // character leaves one free, and a following "c" would otherwise appear right after "ab" as if
    // nothing were missing.
    if (text.size() < piece.text.size()) {
      break;
    }
  }
  return line;
}

std::string erase_lines(std::size_t lines) {
  if (lines == 0) {
    return "";
  }
  // Erasing a line does not move the cursor, so the carriage return is needed to bring it to the
  // first column; moving up keeps that column. For 3 lines this is one erase and then two steps of
  // up and erase.
  std::string sequence = "\r\x1b[2K";
  for (std::size_t i = 1; i < lines; ++i) {
    sequence += "\x1b[1A\x1b[2K";
  }
  return sequence;
}

}  // namespace vortan
