#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"

namespace vortan {

// The live progress display of a parallel run. Every method locks the
// display's own mutex; the coordinator and all workers may call them.
class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // Replaces the message line.
  virtual void set_message(std::string message) = 0;
  // Adds one completed task.
  virtual void advance() = 0;
  // Erases the display, runs `action` (printing a report) and draws it again.
  virtual void suspend(const std::function<void()>& action) = 0;
  // Marks the bar finished and erases it from the screen.
  virtual void finish_and_clear() = 0;
  // When the run is expected to end (unset: unknown); the bar shows the
  // time left until then.
  virtual void set_expected_end(std::optional<std::chrono::steady_clock::time_point> end) {
    (void)end;
  }
  // Whether the display shows the time left at all, so that a run without
  // one spares working it out after every task.
  virtual bool shows_time_left() const { return false; }
};

// A display of `length` tasks drawn on `console`'s standard error, or a
// silent one when standard error is not a terminal. Nothing is drawn until
// the first change. `console` must outlive the display.
std::shared_ptr<ProgressDisplay> make_progress_display(Console& console, std::uint64_t length,
                                                       bool colour);

// Where a drawing display puts its frames: `write` receives raw terminal
// bytes, `width` gives the terminal's columns at the moment of each draw.
struct ProgressTarget {
  std::function<void(std::string_view)> write;
  std::function<std::size_t()> width;
  bool colour = false;
};

// A display of `length` tasks that draws on `target`: at most about 20 times
// a second, and only when the position or the message changed. A change that
// arrives too soon after the previous draw is drawn later by a timer thread
// owned by the display, so the latest state always reaches the screen. After
// `finish_and_clear` further updates draw nothing.
std::shared_ptr<ProgressDisplay> make_drawing_display(std::uint64_t length, ProgressTarget target);

// Returns once `display` holds no change back for later: its timer has drawn
// (or, after `finish_and_clear`, dropped) whatever the rate limit deferred.
// A test then knows that nothing more will be drawn without waiting out the
// rate limit. At once for a display that does not draw.
void wait_until_nothing_deferred(ProgressDisplay& display);

// What tells when a run is expected to end: told of each task that starts
// and ends. Any thread.
class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual void started(const std::string& name, std::chrono::steady_clock::time_point at) = 0;
  virtual void finished(const std::string& name) = 0;
  // The expected end seen at `now`; unset when it cannot be told.
  virtual std::optional<std::chrono::steady_clock::time_point> expected_end(
      std::chrono::steady_clock::time_point now) = 0;
};

// Shared by the coordinator and the workers of one run.
struct RunProgress {
  std::shared_ptr<ProgressDisplay> bar;
  std::atomic<unsigned> active{0};
  std::shared_ptr<RunClock> clock;  // may be null: no estimate
};

}  // namespace vortan
