#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

// A display of `length` tasks drawn on standard error, or a silent one when
// standard error is not a terminal. Nothing is drawn until the first change.
std::shared_ptr<ProgressDisplay> make_progress_display(std::uint64_t length);

// Shared by the coordinator and the workers of one run.
struct RunProgress {
  std::shared_ptr<ProgressDisplay> bar;
  std::atomic<unsigned> active{0};
};

}  // namespace vortan
