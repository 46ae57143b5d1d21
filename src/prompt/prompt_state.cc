/*
 * Decodes terminal bytes into keys, applies keys to a filterable single-choice list, and renders
 * that list as lines of text, without touching the terminal itself. Bytes go through
 * KeyDecoder::feed, the resulting keys go one at a time to PromptState::press, and render_prompt
 * reads the state through its accessors. An edit of the filter scores the options again with
 * fuzzy_score. The cursor and the visible window are positions in that ranked match list, so they
 * must pass through matches_ to reach an option.
 */
#include "prompt/prompt_state.h"

#include <algorithm>
#include <limits>

#include "base/colour.h"
#include "util/display_text.h"

namespace vortan {

namespace {

constexpr int k_match = 1;
constexpr int k_consecutive = 6;
constexpr int k_at_start = 4;
constexpr int k_word_start = 3;
// Caps the cost of a late first match: starting at index 12 costs 3, the same as starting at index
// 3.
constexpr int k_max_lateness = 3;
// Marks a position where no match can end. It loses every std::max against a real score, and it is
// tested by equality before anything is added, so sums never start from it.
constexpr int k_none = std::numeric_limits<int>::min() / 2;

char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool is_separator(char32_t c) {
  return c == '-' || c == '_' || c == '.' || c == ':' || c == '/' || c == ' ';
}

// Looks at the unfolded text, since the capital is what reveals a camel hump: the "A" in
// "buildAll" earns k_word_start. Index 0 returns first because it has no preceding character.
int position_bonus(const std::u32string& text, std::size_t i) {
  if (i == 0) {
    return k_at_start;
  }
  char32_t before = text[i - 1];
  bool camel_hump = before >= 'a' && before <= 'z' && text[i] >= 'A' && text[i] <= 'Z';
  return is_separator(before) || camel_hump ? k_word_start : 0;
}

// Meaningful only for lead bytes 0xC2 to 0xF4; feed discards the result for other bytes.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) {
    return 4;
  }
  if (lead >= 0xE0) {
    return 3;
  }
  return 2;
}

}  // namespace

// Stops at the first incomplete sequence with `i` still on its first byte, so the final erase
// keeps that tail and the next read continues it.
std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  pending_ += bytes;
  std::vector<Key> keys;
  std::size_t i = 0;
  while (i < pending_.size()) {
    unsigned char c = static_cast<unsigned char>(pending_[i]);
    if (c == 0x1b) {
      if (i + 1 >= pending_.size()) {
        break;  // Esc, or the start of a sequence: the next read or flush tells
      }
      char introducer = pending_[i + 1];
      if (introducer != '[' && introducer != 'O') {
        keys.push_back({Key::Kind::Escape, ""});  // Esc quickly followed by a key
        // Consumes only the Esc, so the byte after it is decoded as a key of its own.
        i += 1;
        continue;
      }
      // After "[" the parameters are skipped up to the final byte: "\x1b[1;5A" passes over "1;5"
      // and ends at "A", giving a plain Up. After "O" the very next byte is the final one.
      std::size_t end = i + 2;
      while (introducer == '[' && end < pending_.size() &&
             (pending_[end] < 0x40 || pending_[end] > 0x7e)) {
        ++end;
      }
      if (end >= pending_.size()) {
        break;
      }
      if (pending_[end] == 'A') {
        keys.push_back({Key::Kind::Up, ""});
      } else if (pending_[end] == 'B') {
        keys.push_back({Key::Kind::Down, ""});
      }
      i = end + 1;
      continue;
    }
    if (c >= 0x80) {
      std::size_t length = utf8_length(c);
      // Covers stray continuation bytes, 0xC0 and 0xC1 (only overlong forms) and leads beyond
      // U+10FFFF.
      if (c < 0xC2 || c > 0xF4) {
        ++i;  // not the start of a character
        continue;
      }
      if (i + length > pending_.size()) {
        break;
      }
      std::string text = pending_.substr(i, length);
      if (code_points(text).size() == 1) {
        keys.push_back({Key::Kind::Text, text});
      }
      i += length;
      continue;
    }
    switch (c) {
      case 0x03:
        keys.push_back({Key::Kind::Interrupt, ""});
        break;
      case '\r':
      case '\n':
        keys.push_back({Key::Kind::Enter, ""});
        break;
      case 0x7f:
      case 0x08:
        keys.push_back({Key::Kind::Backspace, ""});
        break;
      case 0x10:  // Ctrl-P
        keys.push_back({Key::Kind::Up, ""});
        break;
      case 0x0e:  // Ctrl-N
        keys.push_back({Key::Kind::Down, ""});
        break;
      case 0x15:  // Ctrl-U
        keys.push_back({Key::Kind::ClearFilter, ""});
        break;
      default:
        if (c >= 0x20) {
          keys.push_back({Key::Kind::Text, std::string(1, static_cast<char>(c))});
        }
        break;
    }
    ++i;
  }
  pending_.erase(0, i);
  return keys;
}

// Drops the whole unfinished sequence, so a waiting "\x1b[" gives one Escape and no "[" text. A
// partly read UTF-8 character is not touched and keeps waiting for its remaining bytes.
std::vector<Key> KeyDecoder::flush() {
  if (!escape_pending()) {
    return {};
  }
  pending_.clear();
  return {{Key::Kind::Escape, ""}};
}

bool KeyDecoder::escape_pending() const { return !pending_.empty() && pending_[0] == '\x1b'; }

// Works through the pattern one character at a time, keeping the best score for each position
// where that character could match. "test" against "test" starts at 1 + 4 = 5 and gains 6 + 1 for
// each further letter, ending at 26. Scores can be negative, so nullopt rather than a low number
// means no match.
std::optional<int> fuzzy_score(std::string_view pattern, std::string_view candidate) {
  std::u32string p = code_points(pattern);
  std::u32string text = code_points(candidate);
  if (p.empty()) {
    return 0;
  }
  // best[i]: the best score with the current pattern character matched at i.
  std::vector<int> best(text.size(), k_none);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (fold(text[i]) == fold(p[0])) {
      int lateness = static_cast<int>(std::min<std::size_t>(i, k_max_lateness));
      best[i] = k_match + position_bonus(text, i) - lateness;
    }
  }
  for (std::size_t j = 1; j < p.size(); ++j) {
    std::vector<int> next(text.size(), k_none);
    int best_before = k_none;  // the best of best[0 .. i-2]
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (i >= 2) {
        // Must run before the character comparison below, or positions that do not match would
        // leave earlier scores out. best[i - 1] stays out because it is the run case, which earns
        // k_consecutive.
        best_before = std::max(best_before, best[i - 2]);
      }
      if (fold(text[i]) != fold(p[j])) {
        continue;
      }
      int run = best[i - 1] == k_none ? k_none : best[i - 1] + k_consecutive;
      int previous = std::max(run, best_before);
      if (previous != k_none) {
        next[i] = previous + k_match + position_bonus(text, i);
      }
    }
    best = std::move(next);
  }
  int score = *std::max_element(best.begin(), best.end());
  if (score == k_none) {
    return std::nullopt;
  }
  return score;
}

std::vector<std::size_t> filter_options(const std::vector<std::string>& options,
                                        std::string_view filter) {
  std::vector<std::pair<int, std::size_t>> scored;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (auto score = fuzzy_score(filter, options[i])) {
      scored.emplace_back(*score, i);
    }
  }
  // Stability matters: an empty filter scores every option 0, and the list must then keep its
  // given order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> indices;
  for (const auto& [score, index] : scored) {
    indices.push_back(index);
  }
  return indices;
}

PromptState::PromptState(std::vector<std::string> options) : options_(std::move(options)) {
  refilter();
}

// Cursor and window are positions in the old matches_, so they are reset whenever it is replaced.
void PromptState::refilter() {
  matches_ = filter_options(options_, filter_);
  cursor_ = 0;
  first_visible_ = 0;
}

void PromptState::move(bool down) {
  if (matches_.empty()) {
    return;
  }
  if (down) {
    cursor_ = cursor_ + 1 == matches_.size() ? 0 : cursor_ + 1;
  } else {
    cursor_ = cursor_ == 0 ? matches_.size() - 1 : cursor_ - 1;
  }
  // Scrolls just far enough to show the cursor: wrapping up from 0 in ten matches puts it at 9 and
  // the window at 9 + 1 - 7 = 3.
  if (cursor_ < first_visible_) {
    first_visible_ = cursor_;
  } else if (cursor_ >= first_visible_ + k_visible_options) {
    first_visible_ = cursor_ + 1 - k_visible_options;
  }
}

void PromptState::press(const Key& key) {
  if (outcome_ != Outcome::Open) {
    return;
  }
  switch (key.kind) {
    case Key::Kind::Up:
      move(false);
      break;
    case Key::Kind::Down:
      move(true);
      break;
    case Key::Kind::Text:
      filter_ += key.text;
      refilter();
      break;
    case Key::Kind::Backspace:
      // With nothing to remove, refilter is skipped so that the cursor keeps its place.
      if (!filter_.empty()) {
        // Remove the whole last character, not just its last byte.
        std::size_t end = filter_.size() - 1;
        // Bytes of the form 10xxxxxx continue a character: for "é" (C3 A9) this steps back from A9
        // to C3.
        while (end > 0 && (static_cast<unsigned char>(filter_[end]) & 0xC0) == 0x80) {
          --end;
        }
        filter_.erase(end);
        refilter();
      }
      break;
    case Key::Kind::ClearFilter:
      if (!filter_.empty()) {
        filter_.clear();
        refilter();
      }
      break;
    case Key::Kind::Enter:
      // chosen() relies on this check, as it indexes matches_ without one.
      if (!matches_.empty()) {
        outcome_ = Outcome::Chosen;
      }
      break;
    case Key::Kind::Escape:
      outcome_ = Outcome::Canceled;
      break;
    case Key::Kind::Interrupt:
      outcome_ = Outcome::Interrupted;
      break;
  }
}

std::optional<std::size_t> PromptState::chosen() const {
  if (outcome_ != Outcome::Chosen) {
    return std::nullopt;
  }
  return matches_[cursor_];
}

std::vector<std::string> render_prompt(const PromptState& state, std::string_view title,
                                       std::string_view help, std::size_t width, bool colour) {
  const Style marker{.colour = Colour::Green, .bold = true};
  const Style selected{.colour = Colour::Cyan};
  const Style dim{.dimmed = true};
  std::vector<std::string> lines;
  lines.push_back(paint_to_width({{"?", marker},
                                  {" " + printable(title), Style{.bold = true}},
                                  {" " + printable(state.filter()), Style{}}},
                                 width, colour));
  const auto& matches = state.matches();
  if (matches.empty()) {
    lines.push_back(paint_to_width({{"  No matches", dim}}, width, colour));
  }
  std::size_t end = std::min(matches.size(), state.first_visible() + k_visible_options);
  for (std::size_t at = state.first_visible(); at < end; ++at) {
    std::string option = printable(state.options()[matches[at]]);
    if (at == state.cursor()) {
      lines.push_back(paint_to_width({{"❯ " + option, selected}}, width, colour));
    } else {
      lines.push_back(paint_to_width({{"  " + option, Style{}}}, width, colour));
    }
  }
  if (!help.empty()) {
    lines.push_back(paint_to_width({{printable(help), dim}}, width, colour));
  }
  return lines;
}

std::string render_choice(std::string_view title, std::string_view option, bool colour) {
  return paint("✔", Style{.colour = Colour::Green, .bold = true}, colour) +
         paint(" " + printable(title), Style{.bold = true}, colour) +
         paint(" " + printable(option), Style{.colour = Colour::Cyan}, colour);
}

}  // namespace vortan
