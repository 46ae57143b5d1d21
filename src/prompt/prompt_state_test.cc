/*
 * Checks key decoding, fuzzy ranking, prompt state and rendering, all without a terminal. Three of
 * the tests run tables of named cases, with SCOPED_TRACE putting the name of the failing row in
 * the message. The state and rendering tests produce their keys by passing typed bytes through
 * KeyDecoder::feed, so a change in decoding can show up there too.
 */
#include "prompt/prompt_state.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

using Kind = Key::Kind;

Key key(Kind kind, std::string text = "") { return Key{kind, std::move(text)}; }

TEST(KeyDecoder, TurnsBytesIntoKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // one feed each
    bool quiet_after;                // flush after the reads
    std::vector<Key> want;
  };
  // A hex escape in a C++ literal takes in every hex digit that follows, so a letter from a to f
  // cannot come straight after one; "\x1bq" works because q is not a hex digit. In the row for
  // dropped sequences, "~" ends "\x1b[3~", which leaves "x" to be read as text.
  const Case cases[] = {
      {"letters", {"ab"}, false, {key(Kind::Text, "a"), key(Kind::Text, "b")}},
      {"arrows", {"\x1b[A\x1b[B"}, false, {key(Kind::Up), key(Kind::Down)}},
      {"application-mode arrows", {"\x1bOA\x1bOB"}, false, {key(Kind::Up), key(Kind::Down)}},
      {"arrow split across reads", {"\x1b", "[", "B"}, false, {key(Kind::Down)}},
      {"modified arrow", {"\x1b[1;5A"}, false, {key(Kind::Up)}},
      {"lone Esc needs the quiet time", {"\x1b"}, false, {}},
      {"lone Esc", {"\x1b"}, true, {key(Kind::Escape)}},
      {"Esc then a letter", {"\x1bq"}, false, {key(Kind::Escape), key(Kind::Text, "q")}},
      {"other sequences are dropped", {"\x1b[C\x1b[3~x"}, false, {key(Kind::Text, "x")}},
      {"Ctrl-P and Ctrl-N", {"\x10\x0e"}, false, {key(Kind::Up), key(Kind::Down)}},
      {"Enter as CR or LF", {"\r\n"}, false, {key(Kind::Enter), key(Kind::Enter)}},
      {"Backspace and Ctrl-H", {"\x7f\x08"}, false, {key(Kind::Backspace), key(Kind::Backspace)}},
      {"Ctrl-C arrives as a byte in raw mode", {"\x03"}, false, {key(Kind::Interrupt)}},
      {"Ctrl-U", {"\x15"}, false, {key(Kind::ClearFilter)}},
      {"other control bytes are dropped", {"\t\x01\x1a"}, false, {}},
      {"character split across reads", {"\xc3", "\xa9"}, false, {key(Kind::Text, "é")}},
      {"invalid bytes are dropped", {"\xff\x80z"}, false, {key(Kind::Text, "z")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own decoder, because a row such as the unflushed Esc leaves bytes
    // pending that would change the next one.
    KeyDecoder decoder;
    std::vector<Key> got;
    for (const auto& read : c.reads) {
      auto keys = decoder.feed(read);
      got.insert(got.end(), keys.begin(), keys.end());
    }
    if (c.quiet_after) {
      auto keys = decoder.flush();
      got.insert(got.end(), keys.begin(), keys.end());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(FuzzyFilter, RanksContiguousAndEarlyMatchesFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string filter;
    std::vector<std::size_t> want;
  };
  // For the filter "test" the scores are 26 for "test", 22 for "integration-test" (its run begins
  // a word), 20 for "pytest" and 17 for "t_e_s_t". For "t", "Test" scores 5, while "format" and
  // "lint" both score -2, since the lateness cost stops at 3, and so keep their order. For "ab",
  // "x-a-b" scores 6 against 1 for "xaxb".
  const Case cases[] = {
      {"empty filter keeps the order", {"b", "a", "c"}, "", {0, 1, 2}},
      {"subsequence only, case ignored", {"format", "lint", "Test", "docs"}, "t", {2, 0, 1}},
      {"prefix beats a later run, a run beats scattered letters",
       {"t_e_s_t", "pytest", "test", "integration-test"},
       "test",
       {2, 3, 1, 0}},
      {"equal scores keep the original order", {"lint-b", "lint-a"}, "lint", {0, 1}},
      {"letters must appear in order", {"set", "tset"}, "ts", {1}},
      {"word starts count", {"xaxb", "x-a-b"}, "ab", {1, 0}},
      {"non-ASCII letters match exactly", {"café", "cafe"}, "fé", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_options(c.options, c.filter), c.want);
  }
}

// The names share the prefix "task", so typing it keeps every option, and a window back at 0 comes
// from the reset rather than from a shorter list.
std::vector<std::string> numbered(int count) {
  std::vector<std::string> options;
  for (int i = 0; i < count; ++i) {
    options.push_back("task" + std::to_string(i));
  }
  return options;
}

TEST(PromptState, KeysMoveFilterChooseAndCancel) {
  using Outcome = PromptState::Outcome;
  const std::vector<std::string> tasks = {"format", "lint", "test"};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string typed;
    Outcome outcome;
    std::optional<std::string> chosen;
    std::string filter;
    std::size_t first_visible;
  };
  // With ten options and seven visible, eight moves down put the cursor at 8 and the window at 8 +
  // 1 - 7 = 2; seven moves up then reach 1 and pull the window to 1. The Esc row ends in "q"
  // because a lone Esc would stay pending without a flush.
  const Case cases[] = {
      {"Enter takes the first option", tasks, "\r", Outcome::Chosen, "format", "", 0},
      {"arrows move down", tasks, "\x1b[B\x1b[B\r", Outcome::Chosen, "test", "", 0},
      {"up from the top wraps to the end", tasks, "\x1b[A\r", Outcome::Chosen, "test", "", 0},
      {"down from the end wraps to the top", tasks, "\x0e\x0e\x0e\r", Outcome::Chosen, "format", "",
       0},
      {"typing filters, Enter takes the best match", tasks, "li\r", Outcome::Chosen, "lint", "li",
       0},
      {"a filter without matches ignores Enter", tasks, "zz\r", Outcome::Open, std::nullopt, "zz",
       0},
      {"Backspace widens the filter again", tasks, "tes\x7f\x7f\x7f\x0e\r", Outcome::Chosen, "lint",
       "", 0},
      {"Backspace removes a whole character", tasks, "é\x7f", Outcome::Open, std::nullopt, "", 0},
      {"Ctrl-U clears the filter", tasks, "zz\x15\r", Outcome::Chosen, "format", "", 0},
      {"the window scrolls down with the cursor", numbered(10), std::string(8, '\x0e'),
       Outcome::Open, std::nullopt, "", 2},
      {"and back up", numbered(10), std::string(8, '\x0e') + std::string(7, '\x10'), Outcome::Open,
       std::nullopt, "", 1},
      {"wrapping up shows the last page", numbered(10), "\x10", Outcome::Open, std::nullopt, "", 3},
      {"typing resets the window", numbered(10), std::string(9, '\x0e') + "task", Outcome::Open,
       std::nullopt, "task", 0},
      {"Esc cancels", tasks, "\x0e\x1bq", Outcome::Canceled, std::nullopt, "", 0},
      {"Ctrl-C interrupts", tasks, "l\x03\r", Outcome::Interrupted, std::nullopt, "l", 0},
      {"keys after the outcome are ignored", tasks, "\r\x0e\r", Outcome::Chosen, "format", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptState state(c.options);
    KeyDecoder decoder;
    for (const auto& k : decoder.feed(c.typed)) {
      state.press(k);
    }
    EXPECT_EQ(state.outcome(), c.outcome);
    // chosen() gives an index into the original options, not into the matches, so it is looked up
    // there to compare by name.
    std::optional<std::string> chosen;
    if (state.chosen()) {
      chosen = c.options[*state.chosen()];
    }
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(state.filter(), c.filter);
    EXPECT_EQ(state.first_visible(), c.first_visible);
    // Whatever keys were pressed, the cursor must lie inside the visible window.
    if (!state.matches().empty()) {
      EXPECT_GE(state.cursor(), state.first_visible());
      EXPECT_LT(state.cursor(), state.first_visible() + k_visible_options);
    }
  }
}

TEST(PromptRender, ShowsTitleFilterVisibleOptionsAndHelp) {
  PromptState state(numbered(10));
  KeyDecoder decoder;
  // Seven moves down put the cursor on task7 and the window at 1, so task0 is scrolled out. The
  // expected title line ends in a space because the separator before the filter is drawn even when
  // the filter is empty.
  for (const auto& k : decoder.feed(std::string(7, '\x0e'))) {
    state.press(k);
  }
  EXPECT_EQ(render_prompt(state, "Select a task to run:", "↑↓ to move", 80, false),
            (std::vector<std::string>{"? Select a task to run: ", "  task1", "  task2", "  task3",
                                      "  task4", "  task5", "  task6", "❯ task7", "↑↓ to move"}));

  PromptState filtered({"format", "lint", "test"});
  // The decoder can be reused, as the earlier control bytes were complete keys and left nothing
  // pending.
  for (const auto& k : decoder.feed("zq")) {
    filtered.press(k);
  }
  EXPECT_EQ(render_prompt(filtered, "Pick:", "", 80, false),
            (std::vector<std::string>{"? Pick: zq", "  No matches"}));

  // Width counts columns, not bytes: "❯" is three bytes in UTF-8 but one column, so eight
  // characters of the name fit in 10.
  PromptState narrow({"a-very-long-option-name"});
  EXPECT_EQ(render_prompt(narrow, "Select a task to run:", "help", 10, false),
            (std::vector<std::string>{"? Select a", "❯ a-very-l", "help"}));
  EXPECT_EQ(render_choice("Select a task to run:", "lint", false), "✔ Select a task to run: lint");
}

}  // namespace
}  // namespace vortan
