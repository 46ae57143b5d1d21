/*
 * Prints marked message lines on a Console, joining each line first and passing it to a single
 * `out` call, so other writes cannot split it.
 */
#include "base/console.h"

namespace vortan {

void print_info(Console& console, std::string_view message) {
  console.out(console.paint("ℹ", Style{.colour = Colour::Blue, .bold = true}) + " " +
              std::string(message) + "\n");
}

void print_error(Console& console, std::string_view message) {
  console.out(console.paint("✗", Style{.colour = Colour::Red, .bold = true}) + " " +
              console.paint(message, Style{.colour = Colour::Red}) + "\n");
}

}  // namespace vortan
