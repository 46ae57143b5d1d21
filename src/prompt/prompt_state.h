#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {

// A key pressed in a raw-mode terminal, as far as the selection prompt cares.
struct Key {
  enum class Kind { Up, Down, Enter, Backspace, ClearFilter, Escape, Interrupt, Text };
  Kind kind;
  std::string text;  // the typed character (UTF-8) for Kind::Text

  bool operator==(const Key&) const = default;
};

// Turns the bytes read from a raw-mode terminal into keys. Arrow keys come
// as escape sequences ("\x1b[A", or "\x1bOA" in application mode) that may be
// split across reads, and the Esc key is a lone "\x1b" that can only be told
// apart from the start of a sequence when no further byte follows: the
// reader calls `flush` after a short quiet time.
class KeyDecoder {
 public:
  // The keys completed by `bytes`; unknown sequences and other control bytes
  // are dropped.
  std::vector<Key> feed(std::string_view bytes);
  // After a quiet time: an Esc (or an unfinished sequence) waiting becomes
  // Escape.
  std::vector<Key> flush();
  // Whether an Esc is waiting for `flush`.
  bool escape_pending() const;

 private:
  std::string pending_;
};

// How well `pattern` matches `candidate` as a subsequence, ignoring ASCII
// case; nullopt when it does not. Each matched character scores one point,
// more when it continues a run of matched characters or begins the candidate
// or a word (after "-", "_", ".", ":", "/" or a space), and a first match
// further in costs a little: so "test" ranks "test" above "pytest" and both
// above "t_e_s_t".
std::optional<int> fuzzy_score(std::string_view pattern, std::string_view candidate);

// The indices of the `options` matching `filter`, best score first, equal
// scores in their original order. An empty filter keeps every option.
std::vector<std::size_t> filter_options(const std::vector<std::string>& options,
                                        std::string_view filter);

// Options shown at a time; the list scrolls to keep the cursor visible.
inline constexpr std::size_t k_visible_options = 7;

// The state of one single-choice prompt: the typed filter, the matching
// options, the cursor and the outcome. Pure: keys in, state out.
class PromptState {
 public:
  enum class Outcome { Open, Chosen, Canceled, Interrupted };

  explicit PromptState(std::vector<std::string> options);

  // Applies one key: arrows (wrapping at the ends) move the cursor, text and
  // Backspace edit the filter (the cursor returns to the best match), Enter
  // chooses the option under the cursor (nothing when none matches), Escape
  // cancels, Interrupt interrupts. Keys after the outcome are ignored.
  void press(const Key& key);

  Outcome outcome() const { return outcome_; }
  // The index into the options of the choice, once chosen.
  std::optional<std::size_t> chosen() const;
  const std::vector<std::string>& options() const { return options_; }
  const std::string& filter() const { return filter_; }
  // The matching options, best first, as indices into the options.
  const std::vector<std::size_t>& matches() const { return matches_; }
  // The cursor's position within `matches()`.
  std::size_t cursor() const { return cursor_; }
  // The position within `matches()` of the first visible option.
  std::size_t first_visible() const { return first_visible_; }

 private:
  void refilter();
  void move(bool down);

  std::vector<std::string> options_;
  std::string filter_;
  std::vector<std::size_t> matches_;
  std::size_t cursor_ = 0;
  std::size_t first_visible_ = 0;
  Outcome outcome_ = Outcome::Open;
};

// The prompt's lines, without line breaks, each cut to `width` columns: the
// title with the typed filter, the visible options with a marker on the
// cursor's one (or a dimmed "No matches"), and the dimmed `help` line when
// it is not empty.
std::vector<std::string> render_prompt(const PromptState& state, std::string_view title,
                                       std::string_view help, std::size_t width, bool colour);

// The one line left on screen after a choice: a check mark, the title and
// the chosen option. It is never erased, so it is not cut to the width.
std::string render_choice(std::string_view title, std::string_view option, bool colour);

}  // namespace vortan
