/*
 * Shows a live progress display on a terminal, or does nothing when standard error is not one.
 * Updates change shared state under one mutex and then either draw at once or leave the drawing to
 * a timer thread with a due time. Later updates before that time only alter the state, so a single
 * draw shows their combined result. Finishing is final: afterwards the state no longer changes and
 * nothing is drawn.
 */
#include "progress/progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/colour.h"
#include "base/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "progress/progress_render.h"
#include "util/display_text.h"

namespace vortan {

namespace {

using Clock = std::chrono::steady_clock;

class SilentDisplay final : public ProgressDisplay {
 public:
  // The action still has to run here, because callers print their reports through it; the other
  // updates can be dropped.
  void set_message(std::string) override {}
  void advance() override {}
  void suspend(const std::function<void()>& action) override { action(); }
  void finish_and_clear() override {}
};

// Threads: the coordinator and the workers call the public methods; a timer
// thread, started at the first deferred draw, draws changes the rate limit
// held back. Everything, the suspended action included, runs under `mutex_`.
class DrawingDisplay final : public ProgressDisplay {
 public:
  DrawingDisplay(std::uint64_t length, ProgressTarget target)
      : target_(std::move(target)), start_(Clock::now()) {
    state_.length = length;
  }

  // The timer thread uses this object's members, so it must be joined before they are destroyed.
  // The flag is set under the mutex so that the timer cannot miss the wake-up between testing it
  // and going to sleep.
  ~DrawingDisplay() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable()) {
      timer_.join();
    }
  }

  void set_message(std::string message) override {
    std::lock_guard lock(mutex_);
    if (finished_ || message == state_.message) {
      return;
    }
    state_.message = std::move(message);
    changed();
  }

  void advance() override {
    std::lock_guard lock(mutex_);
    if (finished_) {
      return;
    }
    ++state_.position;
    changed();
  }

  // `action` must not call back into this display: the mutex is held and is not recursive, so the
  // call would deadlock.
  void suspend(const std::function<void()>& action) override {
    std::lock_guard lock(mutex_);
    erase();
    action();
    // The redraw also shows any change the rate limit was holding back.
    if (started_ && !finished_) {
      draw();
    }
  }

  bool shows_time_left() const override { return true; }

  void set_expected_end(std::optional<Clock::time_point> end) override {
    std::lock_guard lock(mutex_);
    if (finished_ || end == expected_end_) {
      return;
    }
    expected_end_ = end;
    // Before the first change the end is only stored, as an estimate alone must not make the
    // display appear.
    if (started_) {
      changed();
    }
  }

  void finish_and_clear() override {
    std::lock_guard lock(mutex_);
    finished_ = true;
    deferred_ = false;
    erase();
    settled_.notify_all();
  }

  // Waiting releases the mutex, which lets the timer take it and draw.
  void wait_until_nothing_deferred() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return !deferred_; });
  }

 private:
  // Call with `mutex_` held. The tick counts changes, not draws: three changes covered by one draw
  // still advance it by three.
  void changed() {
    ++state_.tick;
    started_ = true;
    dirty_ = true;
    auto later = deferred_draw_time(last_draw_, Clock::now());
    if (!later) {
      draw();
      return;
    }
    if (deferred_) {
      return;  // the timer already waits for the same instant
    }
    deferred_ = true;
    due_ = *later;
    // The thread is started once and reused for later deferrals. It blocks on the mutex until the
    // current caller releases it.
    if (!timer_.joinable()) {
      try {
        timer_ = std::thread([this] { run_timer(); });
      } catch (const std::system_error&) {
        // Without a timer the held-back change is drawn by the next change,
        // suspension or finish instead.
        deferred_ = false;
        settled_.notify_all();
        return;
      }
    }
    wake_.notify_one();
  }

  void draw() {
    auto now = Clock::now();
    state_.elapsed = now - start_;
    state_.remaining.reset();
    if (expected_end_) {
      // An end already passed gives zero: 3 seconds overdue shows 0, not -3.
      state_.remaining = std::max(*expected_end_ - now, Clock::duration{0});
    }
    auto lines = render_progress(state_, target_.width(), target_.colour);
    target_.write(redraw_bytes(drawn_lines_, lines));
    drawn_lines_ = 2;
    last_draw_ = now;
    dirty_ = false;
  }

  void erase() {
    if (drawn_lines_ > 0) {
      target_.write(erase_lines(drawn_lines_));
      drawn_lines_ = 0;
    }
  }

  // Each wake-up tests the state again, so spurious or outdated ones do no harm.
  void run_timer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!deferred_) {
        wake_.wait(lock);
      } else if (Clock::now() < due_) {
        wake_.wait_until(lock, due_);
      } else {
        deferred_ = false;
        // A suspension may have drawn the change in the meantime; `dirty_` is then false and a
        // second draw is skipped.
        if (dirty_ && !finished_) {
          draw();
        }
        settled_.notify_all();
      }
    }
  }

  ProgressTarget target_;
  const Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;  // `deferred_` became false
  std::thread timer_;
  ProgressState state_;
  bool started_ = false;  // nothing is drawn before the first change
  bool finished_ = false;
  bool dirty_ = false;  // a change not yet on screen
  bool deferred_ = false;
  bool stopping_ = false;
  Clock::time_point due_;
  std::optional<Clock::time_point> last_draw_;
  std::optional<Clock::time_point> expected_end_;
  std::size_t drawn_lines_ = 0;
};

}  // namespace

std::shared_ptr<ProgressDisplay> make_drawing_display(std::uint64_t length, ProgressTarget target) {
  return std::make_shared<DrawingDisplay>(length, std::move(target));
}

void wait_until_nothing_deferred(ProgressDisplay& display) {
  if (auto* drawing = dynamic_cast<DrawingDisplay*>(&display)) {
    drawing->wait_until_nothing_deferred();
  }
}

std::shared_ptr<ProgressDisplay> make_progress_display(Console& console, std::uint64_t length,
                                                       bool colour) {
  if (!platform::is_terminal(platform::k_standard_error)) {
    return std::make_shared<SilentDisplay>();
  }
  // The width is asked for at each draw, so a resized terminal is noticed; 80 columns serve when
  // it is unknown.
  return make_drawing_display(
      length,
      ProgressTarget{
          .write = [&console](std::string_view bytes) { console.err(bytes); },
          .width = [] { return platform::terminal_width(platform::k_standard_error).value_or(80); },
          .colour = colour,
      });
}

}  // namespace vortan
