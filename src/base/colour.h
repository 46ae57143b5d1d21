#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vortan {

enum class Colour { Default, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// How a piece of text is drawn. The default is plain text.
struct Style {
  Colour colour = Colour::Default;
  bool bold = false;
  bool dimmed = false;
  bool italic = false;
};

// Whether colour is wanted: by default when the stream is a terminal;
// NO_COLOR (set, non-empty) or CLICOLOR=0 turn it off; CLICOLOR_FORCE (set and
// not "0") turns it on even without a terminal.
bool colour_wanted(bool is_tty, const std::map<std::string, std::string>& env);

// `text` wrapped in the escape sequences of `style` when `enabled`, else
// `text` unchanged. Texts are identical with and without colour.
std::string paint(std::string_view text, Style style, bool enabled);

}  // namespace vortan
