/*
 * Turns a progress state into the text and control bytes that show it. Rendering assembles
 * coloured pieces and cuts them to the width, and the redraw bytes put the erase sequence in front
 * of the result. Clock readings and width come in as arguments, so nothing here waits, writes or
 * keeps state.
 */
#include "progress/progress_render.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/colour.h"
#include "util/display_text.h"

namespace vortan {

namespace {

constexpr std::array<std::string_view, 29> k_spinner_frames = {
    "⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲", "⠴", "⠤", "⠄", "⠄", "⠤",
    "⠠", "⠠", "⠤", "⠦", "⠖", "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};

}  // namespace

std::string_view spinner_frame(std::uint64_t tick) {
  return k_spinner_frames[tick % k_spinner_frames.size()];
}

std::string format_elapsed(std::chrono::steady_clock::duration elapsed) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (seconds < 0) {
    seconds = 0;
  }
  // For example, 3725 seconds give 1 hour, 62 % 60 = 2 minutes and 5 seconds: "01:02:05".
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

ProgressLines render_progress(const ProgressState& state, std::size_t width, bool colour) {
  // A `length` of 0 counts as complete, which keeps the division below from dividing by zero.
  bool complete = state.position >= state.length;
  // One of three gives 40 / 3 = 13 cells, then the head and 26 dashes. Rounding down leaves an
  // incomplete bar at most 39 done cells, so the head has room.
  std::size_t done = complete
                         ? k_bar_cells
                         : static_cast<std::size_t>(state.position * k_bar_cells / state.length);
  std::string head(done, '#');
  if (!complete) {
    head += '>';
  }
  std::string rest(k_bar_cells - head.size(), '-');
  std::vector<Painted> bar = {
      {std::string(spinner_frame(state.tick)), Style{.colour = Colour::Green}},
      {" [" + format_elapsed(state.elapsed) + "] [", Style{}},
      {head, Style{.colour = Colour::Cyan}},
      {rest, Style{.colour = Colour::Blue}},
      {fmt::format("] {}/{}", state.position, state.length), Style{}},
  };
  if (state.remaining && !complete) {
    bar.push_back({" ETA " + format_elapsed(*state.remaining), Style{}});
  }
  return ProgressLines{
      .bar = paint_to_width(bar, width, colour),
      .message = paint_to_width({{printable(state.message), Style{}}}, width, colour),
  };
}

std::string redraw_bytes(std::size_t drawn, const ProgressLines& lines) {
  return erase_lines(drawn) + lines.bar + "\n" + lines.message;
}

std::optional<std::chrono::steady_clock::time_point> deferred_draw_time(
    std::optional<std::chrono::steady_clock::time_point> last_draw,
    std::chrono::steady_clock::time_point now) {
  // A gap of exactly the interval is enough to draw at once.
  if (!last_draw || now - *last_draw >= k_min_redraw_interval) {
    return std::nullopt;
  }
  return *last_draw + k_min_redraw_interval;
}

}  // namespace vortan
