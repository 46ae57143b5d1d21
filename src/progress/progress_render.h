#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vortan {

// What the progress display shows at one moment.
struct ProgressState {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::string message;
  std::chrono::steady_clock::duration elapsed{};
  // How many times the position or message changed; picks the spinner frame,
  // so the spinner moves only with real updates.
  std::uint64_t tick = 0;
  // The expected time left, when known.
  std::optional<std::chrono::steady_clock::duration> remaining = std::nullopt;
};

// Cells of the bar between the brackets.
inline constexpr std::size_t k_bar_cells = 40;
// Redraws are at least this far apart (about 20 a second).
inline constexpr std::chrono::milliseconds k_min_redraw_interval{50};

// The spinner frame shown after `tick` updates; the frames repeat in a cycle.
std::string_view spinner_frame(std::uint64_t tick);

// `elapsed` as hours (at least two digits), minutes and seconds: "00:01:05".
std::string format_elapsed(std::chrono::steady_clock::duration elapsed);

// The two lines of the display, without line breaks: spinner, elapsed time,
// bar, count and, when known, the time left ("ETA 00:00:41"); then the
// message. Each is cut to `width` display columns so
// that the terminal never wraps it (wrapped lines could not be erased
// reliably), and control characters in the message are drawn as spaces. With
// `colour`, the spinner is green, the done part of the bar cyan and the rest
// blue.
struct ProgressLines {
  std::string bar;
  std::string message;
};
ProgressLines render_progress(const ProgressState& state, std::size_t width, bool colour);

// The bytes that replace the `drawn` lines last drawn (0 when none) with
// `lines`, leaving the cursor at the end of the message line.
std::string redraw_bytes(std::size_t drawn, const ProgressLines& lines);

// When a change at `now` may be drawn: nullopt for at once, otherwise the
// instant the rate limit allows the next draw, given the `last_draw`.
std::optional<std::chrono::steady_clock::time_point> deferred_draw_time(
    std::optional<std::chrono::steady_clock::time_point> last_draw,
    std::chrono::steady_clock::time_point now);

}  // namespace vortan
