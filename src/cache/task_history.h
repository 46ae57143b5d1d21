#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortan {

// Each task's last few durations, kept between runs to estimate how long a
// task will take. Bounded (`k_kept` durations per task, `k_task_limit`
// tasks); unknown when missing or corrupt. One thread.
class TaskHistory {
 public:
  static constexpr std::size_t k_kept = 5;
  static constexpr std::size_t k_task_limit = 10'000;

  // The history at `file`; empty when it is missing, unreadable, of another
  // version or corrupt.
  static TaskHistory load(const std::filesystem::path& file);

  // The expected duration of `name`: the median of its kept durations (the
  // lower middle one); unset when none is kept.
  std::optional<std::chrono::nanoseconds> estimate(const std::string& name) const;
  // The most recent duration of `name`; unset when none is kept.
  std::optional<std::chrono::nanoseconds> last(const std::string& name) const;

  // Adds a duration of `name`, dropping its oldest beyond `k_kept`.
  void record(const std::string& name, std::chrono::nanoseconds duration);

  // Replaces `file` atomically with the history; tasks not recorded since
  // loading are dropped first while there are more than `k_task_limit`.
  Status save(const std::filesystem::path& file);

  std::string format() const;
  static std::optional<TaskHistory> parse(std::string_view text);

 private:
  struct Kept {
    std::deque<std::chrono::nanoseconds> durations;  // oldest first
    bool recorded = false;
  };
  std::map<std::string, Kept> tasks_;
};

}  // namespace vortan
