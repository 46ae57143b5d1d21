#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/colour.h"

namespace vortan {

// The number of terminal columns `text` (UTF-8) occupies: wide East Asian
// characters and emoji take two, combining marks and variation selectors
// none, and a character followed by the emoji selector U+FE0F two. Bytes
// that are not valid UTF-8 count one column each.
std::size_t display_width(std::string_view text);

// The longest prefix of `text` that fits into `columns`, cut only between
// whole characters (a combining mark stays with its base).
std::string truncate_to_width(std::string_view text, std::size_t columns);

// `text` with control characters (line breaks, tabs, escape) replaced by
// spaces, so that drawing it never moves the cursor in unexpected ways.
std::string printable(std::string_view text);

// Configuration text made safe to print: control characters (C0 but tab,
// DEL, and C1) become visible escapes such as "\x1b" and "\x0a", so a task
// name or description can never move the cursor, set the window title or
// write the clipboard; ill-formed UTF-8 becomes U+FFFD as everywhere else.
// Text a task prints itself is not passed through this.
std::string display(std::string_view text);

// `display` for messages that are laid out over several lines: line breaks
// stay line breaks, every other control character is escaped.
std::string display_lines(std::string_view text);

// The code points of UTF-8 `text`; each invalid byte becomes U+FFFD.
std::u32string code_points(std::string_view text);

// A piece of a line and how it is drawn.
struct Painted {
  std::string text;
  Style style;
};

// `pieces` one after another, painted when `colour`, cut so that the visible
// text takes at most `columns` columns (escape codes take none).
std::string paint_to_width(const std::vector<Painted>& pieces, std::size_t columns, bool colour);

// The escape sequence that erases `lines` lines drawn from the cursor's line
// upward, leaving the cursor at the start of the topmost (now empty) line.
std::string erase_lines(std::size_t lines);

}  // namespace vortan
