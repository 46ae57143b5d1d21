/*
 * Tests the drawing progress display by letting it write to a simulated screen and comparing the
 * text left there. A test builds a FakeTerminal, hands its target to the display, changes the
 * state and reads the screen back. Reports printed inside suspend share that screen, so erasing
 * too much or too little shows up as missing or leftover lines. Changes that come too quickly are
 * drawn later by a timer thread, so tests that depend on them poll the screen or wait until
 * nothing is deferred.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/screen.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;

// A terminal the display draws on; reports printed during suspension go to
// the same screen, as on a real terminal.
class FakeTerminal {
 public:
  explicit FakeTerminal(std::size_t columns = 80) : screen_(columns), width_(columns) {}

  // The callbacks capture this, so the terminal must outlive the display; the tests declare it
  // first, which destroys it last.
  ProgressTarget target() {
    return ProgressTarget{
        .write = [this](std::string_view bytes) { print(bytes, true); },
        .width = [this] { return width_.load(); },
        .colour = false,
    };
  }
  // Only display output is counted, so a test can print reports without disturbing its write
  // counts. The lock is needed because workers, the timer thread and the test itself may print at
  // the same time.
  void print(std::string_view bytes, bool from_display = false) {
    std::lock_guard lock(mutex_);
    screen_.feed(bytes);
    if (from_display) {
      ++display_writes_;
    }
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return screen_.lines();
  }
  int display_writes() const {
    std::lock_guard lock(mutex_);
    return display_writes_;
  }
  // Changes only the width reported to the display; the simulated screen keeps the columns it was
  // built with.
  void set_width(std::size_t width) { width_ = width; }

  // Waits (bounded) until the screen's last line is `text`.
  bool shows_last(const std::string& text) const {
    // Returns at the first match, so the five seconds are spent only when the text never appears.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      auto shown = lines();
      if (!shown.empty() && shown.back() == text) {
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  testing::Screen screen_;
  // Atomic because the width callback reads it without taking the mutex.
  std::atomic<std::size_t> width_;
  int display_writes_ = 0;
};

// Builds the expected bar line. Position 1 of 3 gives 1 * 40 / 3 = 13 done cells, the head and 26
// remaining ones, 40 in total. A full bar has no head and needs its own case, since 39 - done
// would wrap below zero. The elapsed time is fixed at zero, so the result only fits draws made
// within the first second.
std::string bar_line(const std::string& spinner, int position, int length) {
  std::size_t done = static_cast<std::size_t>(position * 40 / length);
  std::string cells = position == length
                          ? std::string(40, '#')
                          : std::string(done, '#') + ">" + std::string(39 - done, '-');
  return spinner + " [00:00:00] [" + cells + "] " + std::to_string(position) + "/" +
         std::to_string(length);
}

TEST(ProgressDisplay, DrawsNothingBeforeTheFirstChange) {
  FakeTerminal terminal;
  auto display = make_drawing_display(3, terminal.target());
  display->suspend([&] { terminal.print("report\n"); });
  EXPECT_EQ(terminal.display_writes(), 0);
  EXPECT_EQ(terminal.lines(), std::vector<std::string>{"report"});

  // With no earlier draw to keep a distance from, this change is drawn before the call returns, so
  // the screen is compared without waiting.
  display->set_message("Running: format (1 active)");
  EXPECT_EQ(terminal.lines(), (std::vector<std::string>{"report", bar_line("⠁", 0, 3),
                                                        "Running: format (1 active)"}));
}

TEST(ProgressDisplay, ReportsPrintAboveTheBarAndFinishLeavesOnlyThem) {
  FakeTerminal terminal;
  auto display = make_drawing_display(2, terminal.target());
  display->set_message("Running: a (1 active)");
  display->suspend([&] { terminal.print("✔ a\n"); });
  // The spinner is still on the frame of the single change: redrawing after a suspension is not an
  // update.
  EXPECT_EQ(terminal.lines(),
            (std::vector<std::string>{"✔ a", bar_line("⠁", 0, 2), "Running: a (1 active)"}));

  display->advance();
  display->set_message("💤 Waiting for dependencies...");
  display->suspend([&] { terminal.print("✔ b\n"); });
  ASSERT_TRUE(terminal.shows_last("💤 Waiting for dependencies..."));
  EXPECT_EQ(terminal.lines()[1], "✔ b");
  // Compares from the first closing bracket, the one after the elapsed time, so neither the
  // spinner frame nor the clock matters. One of two gives 20 done cells.
  EXPECT_EQ(terminal.lines()[2].substr(terminal.lines()[2].find(']')),
            "] [" + std::string(20, '#') + ">" + std::string(19, '-') + "] 1/2");

  display->finish_and_clear();
  EXPECT_EQ(terminal.lines(), (std::vector<std::string>{"✔ a", "✔ b"}));

  // Workers still running after a stopped run must not bring the bar back.
  int writes = terminal.display_writes();
  display->advance();
  display->set_message("Running: c (1 active)");
  // Gives a wrongly scheduled draw the time to happen before the writes are compared.
  wait_until_nothing_deferred(*display);
  EXPECT_EQ(terminal.display_writes(), writes);
  EXPECT_EQ(terminal.lines(), (std::vector<std::string>{"✔ a", "✔ b"}));
}

// A change the rate limit held back when the run finished is dropped: the
// timer thread, still alive, must not draw the bar under later output.
TEST(ProgressDisplay, HeldBackChangeIsNotDrawnAfterFinish) {
  FakeTerminal terminal;
  auto display = make_drawing_display(3, terminal.target());
  display->set_message("Running: a (1 active)");
  display->set_message("Running: b (2 active)");  // too soon: deferred
  display->finish_and_clear();
  // Counted after the finish, so that erasing the bar is already included and only a later draw
  // could raise the number.
  int writes = terminal.display_writes();
  terminal.print("next run\n");
  wait_until_nothing_deferred(*display);
  EXPECT_EQ(terminal.display_writes(), writes);
  EXPECT_EQ(terminal.lines(), std::vector<std::string>{"next run"});
}

TEST(ProgressDisplay, UnchangedMessageDrawsNothing) {
  FakeTerminal terminal;
  auto display = make_drawing_display(2, terminal.target());
  display->set_message("same");
  int writes = terminal.display_writes();
  display->set_message("same");
  wait_until_nothing_deferred(*display);
  EXPECT_EQ(terminal.display_writes(), writes);
}

TEST(ProgressDisplay, BurstsAreRateLimitedButTheLatestStateIsDrawn) {
  FakeTerminal terminal;
  auto display = make_drawing_display(500, terminal.target());
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 500; ++i) {
    display->set_message("step " + std::to_string(i));
    display->advance();
  }
  // The last change came right after another one: it is drawn a moment later.
  ASSERT_TRUE(terminal.shows_last("step 500"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Allows the immediate first draw, one draw per full interval and one spare. For 120 ms the
  // division truncates to 2, so the limit is 4 writes, while draws at 0, 50 and 100 ms make 3.
  EXPECT_LE(terminal.display_writes(), 2 + elapsed / 50ms);
  EXPECT_NE(terminal.lines()[0].find("] 500/500"), std::string::npos);
}

// Long messages, a narrow terminal and a resize between draws: the lines are
// cut, never wrapped, so erasing always removes exactly what was drawn.
TEST(ProgressDisplay, NarrowAndResizedTerminalLeavesNothingBehind) {
  FakeTerminal terminal(30);
  auto display = make_drawing_display(4, terminal.target());
  display->set_message("Running: " + std::string(100, 'x') + " (1 active)");
  // A wrapped line would add a third row here.
  ASSERT_EQ(terminal.lines().size(), 2u);
  // The prefix takes 9 columns, which leaves 21 of the 30 for the filler.
  EXPECT_EQ(terminal.lines()[1], "Running: " + std::string(21, 'x'));

  terminal.set_width(12);
  display->suspend([&] { terminal.print("report\n"); });
  // At 12 columns the spinner, a space and the bracketed time fill the first line exactly, and the
  // message keeps 9 + 3 characters. No part of the wider lines drawn before may remain.
  EXPECT_EQ(terminal.lines(), (std::vector<std::string>{"report", "⠁ [00:00:00]", "Running: xxx"}));

  display->finish_and_clear();
  EXPECT_EQ(terminal.lines(), std::vector<std::string>{"report"});
}

TEST(ProgressDisplay, WorkersAndCoordinatorMayUpdateConcurrently) {
  FakeTerminal terminal;
  auto display = make_drawing_display(400, terminal.target());
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // The worker number is captured by value because the loop variable changes while the threads
    // run.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        display->set_message("Running: t" + std::to_string(w) + "-" + std::to_string(i));
        display->advance();
      }
    });
  }
  for (int r = 0; r < 20; ++r) {
    display->suspend([&, r] { terminal.print("report " + std::to_string(r) + "\n"); });
  }
  // The workers must be joined before the finish, as they use the display and the terminal by
  // reference.
  for (auto& worker : workers) {
    worker.join();
  }
  display->finish_and_clear();
  auto lines = terminal.lines();
  // Only the reports may remain, in order because one thread prints them; a bar line that was not
  // erased would raise the count.
  ASSERT_EQ(lines.size(), 20u);
  for (int r = 0; r < 20; ++r) {
    EXPECT_EQ(lines[static_cast<std::size_t>(r)], "report " + std::to_string(r));
  }
}

}  // namespace
}  // namespace vortan
