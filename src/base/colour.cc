/*
 * Decides from the environment whether colour is wanted, and wraps text in terminal escape
 * sequences. The two share no state: a decision reaches `paint` only through its `enabled`
 * argument.
 */
#include "base/colour.h"

namespace vortan {

namespace {

const std::string* find(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

}  // namespace

bool colour_wanted(bool is_tty, const std::map<std::string, std::string>& env) {
  if (const auto* no_colour = find(env, "NO_COLOR"); no_colour && !no_colour->empty()) {
    return false;
  }
  // Tested after NO_COLOR, so a non-empty NO_COLOR wins when both are set.
  if (const auto* force = find(env, "CLICOLOR_FORCE"); force && *force != "0") {
    return true;
  }
  if (const auto* clicolor = find(env, "CLICOLOR"); clicolor && *clicolor == "0") {
    return false;
  }
  return is_tty;
}

std::string paint(std::string_view text, Style style, bool enabled) {
  if (!enabled ||
      (style.colour == Colour::Default && !style.bold && !style.dimmed && !style.italic)) {
    return std::string(text);
  }
  std::string codes;
  auto add = [&](std::string_view code) {
    if (!codes.empty()) {
      codes += ';';
    }
    codes += code;
  };
  if (style.bold) {
    add("1");
  }
  if (style.dimmed) {
    add("2");
  }
  if (style.italic) {
    add("3");
  }
  if (style.colour != Colour::Default) {
    // Relies on the order of the enum: Black is 1 and gives 30, Red is 2 and gives 31, White is 8
    // and gives 37.
    add(std::to_string(30 + static_cast<int>(style.colour) - 1));
  }
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace vortan
