/*
 * Checks the rendering functions against exact strings, from the plain template through colours
 * and width limits to the erase bytes and the rate limit. Elapsed times and instants are fixed
 * values, so no test sleeps or depends on the speed of the machine. The helpers build the expected
 * bar and strip colour codes, so that coloured and plain output can be compared.
 */
#include "progress/progress_render.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vortan {
namespace {

using namespace std::chrono_literals;

// The head takes one of the 40 cells: 13 hashes with a head leave 26 dashes, 40 hashes without one
// leave none.
std::string bar_cells(std::size_t hashes, bool head) {
  std::string cells(hashes, '#');
  if (head) {
    cells += '>';
  }
  return cells + std::string(k_bar_cells - cells.size(), '-');
}

// Removes everything from an escape character through the next 'm', so it suits colour codes but
// not other control sequences. The search resumes at the same index, because the text after the
// code has moved there.
std::string without_colour(std::string text) {
  for (auto at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at)) {
    text.erase(at, text.find('m', at) - at + 1);
  }
  return text;
}

TEST(ProgressRender, LinesFollowTheTemplate) {
  struct Case {
    const char* name;
    ProgressState state;
    std::string bar;
    std::string message;
  };
  // The expected spinner follows from `tick`: index 2 is "⠉", 3 is "⠙" and 4 is "⠚". Fields a case
  // leaves out keep their defaults, so the elapsed time reads 00:00:00 unless it is set.
  const Case cases[] = {
      {"start: the head sits on the first cell",
       {.position = 0, .length = 3, .message = "Running: lint (1 active)", .tick = 0},
       "⠁ [00:00:00] [" + bar_cells(0, true) + "] 0/3",
       "Running: lint (1 active)"},
      {"one of three: 13 cells done, head after them",
       {.position = 1,
        .length = 3,
        .message = "💤 Waiting for dependencies...",
        .elapsed = 61s,
        .tick = 3},
       "⠙ [00:01:01] [" + bar_cells(13, true) + "] 1/3",
       "💤 Waiting for dependencies..."},
      {"two of three",
       {.position = 2, .length = 3, .message = "", .elapsed = 3725s, .tick = 4},
       "⠚ [01:02:05] [" + bar_cells(26, true) + "] 2/3",
       ""},
      {"complete: every cell done, no head",
       {.position = 3, .length = 3, .message = "⚙️  2 tasks in flight...", .tick = 2},
       "⠉ [00:00:00] [" + bar_cells(40, false) + "] 3/3",
       "⚙️  2 tasks in flight..."},
      {"hours grow beyond two digits",
       {.position = 0, .length = 2, .message = "", .elapsed = 100h + 5s, .tick = 0},
       "⠁ [100:00:05] [" + bar_cells(0, true) + "] 0/2",
       ""},
      {"a known time left follows the count",
       {.position = 1, .length = 3, .message = "", .tick = 3, .remaining = 41s},
       "⠙ [00:00:00] [" + bar_cells(13, true) + "] 1/3 ETA 00:00:41",
       ""},
      {"but not once complete",
       {.position = 3, .length = 3, .message = "", .tick = 2, .remaining = 0s},
       "⠉ [00:00:00] [" + bar_cells(40, false) + "] 3/3",
       ""},
      {"control characters in the message cannot move the cursor",
       {.position = 0, .length = 2, .message = "Running: a\nb\x1b[2J (1 active)"},
       "⠁ [00:00:00] [" + bar_cells(0, true) + "] 0/2",
       "Running: a b [2J (1 active)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 columns are more than any of these lines needs, so cutting plays no part here.
    auto lines = render_progress(c.state, 200, false);
    EXPECT_EQ(lines.bar, c.bar);
    EXPECT_EQ(lines.message, c.message);
  }
}

// One of four is 10 done cells; the head shares their cyan, and 29 blue dashes fill up the 40.
// Pieces with a default style carry no codes at all, which is why the message comes out bare.
TEST(ProgressRender, ColourMarksSpinnerDoneCellsAndRest) {
  ProgressState state{.position = 1, .length = 4, .message = "m"};
  auto lines = render_progress(state, 200, true);
  EXPECT_EQ(lines.bar, "\x1b[32m⠁\x1b[0m [00:00:00] [\x1b[36m##########>\x1b[0m\x1b[34m" +
                           std::string(29, '-') + "\x1b[0m] 1/4");
  EXPECT_EQ(lines.message, "m");
}

TEST(ProgressRender, LinesAreCutToTheTerminalWidth) {
  ProgressState state{.position = 1, .length = 3, .message = "Running: 💤💤💤 (1 active)"};
  struct Case {
    std::size_t width;
    std::string bar;
    std::string message;
  };
  // The spinner, the time and the opening bracket take 14 columns, so a width of 20 leaves six
  // cells of the bar. In the message, "Running: " takes 9 columns and each emoji 2: at width 12
  // the first ends at column 11 and the second would need 13.
  const Case cases[] = {
      {20, "⠁ [00:00:00] [######", "Running: 💤💤💤 (1 a"},
      // A wide character that would cross the edge is left out whole.
      {12, "⠁ [00:00:00]", "Running: 💤"},
      {1, "⠁", "R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto plain = render_progress(state, c.width, false);
    EXPECT_EQ(plain.bar, c.bar);
    EXPECT_EQ(plain.message, c.message);
    // Colour codes take no columns: with colour the same text is shown.
    auto coloured = render_progress(state, c.width, true);
    EXPECT_EQ(without_colour(coloured.bar), plain.bar);
  }
}

// Covers ticks 0 to 28, one full cycle, then the wrap: 29 * 7 + 3 = 206 leaves a remainder of 3.
TEST(ProgressRender, SpinnerCyclesThroughItsFramesOnUpdates) {
  std::string frames;
  for (std::uint64_t tick = 0; tick < 29; ++tick) {
    frames += spinner_frame(tick);
  }
  EXPECT_EQ(frames, "⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈");
  EXPECT_EQ(spinner_frame(29), spinner_frame(0));
  EXPECT_EQ(spinner_frame(29 * 7 + 3), spinner_frame(3));
}

// The cursor rests at the end of the message line after a draw. Erasing two lines therefore clears
// that line, moves up one and clears the bar line, and the new bar starts there. With nothing
// drawn, no control bytes may be sent, as they would wipe the caller's output.
TEST(ProgressRender, RedrawReplacesTheLinesDrawnBefore) {
  ProgressLines lines{.bar = "B", .message = "M"};
  EXPECT_EQ(redraw_bytes(0, lines), "B\nM");
  EXPECT_EQ(redraw_bytes(2, lines), "\r\x1b[2K\x1b[1A\x1b[2KB\nM");
}

// An empty `want` means draw now. The pair at 49 ms and 50 ms fixes the boundary, and the wait is
// measured from the last draw, not from the change: changes at 1 ms and 49 ms are both due at 50
// ms.
TEST(ProgressRender, RateLimitDefersDrawsCloserThanFiftyMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{std::chrono::seconds(1000)};
  struct Case {
    const char* name;
    std::optional<Clock::time_point> last_draw;
    Clock::time_point now;
    std::optional<Clock::time_point> want;
  };
  const Case cases[] = {
      {"first draw is immediate", std::nullopt, t0, std::nullopt},
      {"right after a draw waits for the interval", t0, t0 + 1ms, t0 + 50ms},
      {"just before the interval", t0, t0 + 49ms, t0 + 50ms},
      {"at the interval", t0, t0 + 50ms, std::nullopt},
      {"long after", t0, t0 + 5s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deferred_draw_time(c.last_draw, c.now), c.want);
  }
}

}  // namespace
}  // namespace vortan
