/*
 * Predicts when a run will end from the starts and ends that its tasks report. Each report updates
 * the maps guarded by the mutex, and expected_end copies both into one RunMoment for
 * estimate_remaining. The plan data is const, so it is read without the lock.
 */
#include "engine/run_estimate.h"

namespace vortan {

RunEstimate::RunEstimate(std::vector<std::string> plan, Dependents dependents,
                         std::unordered_map<std::string, std::size_t> ranks, Estimates known,
                         std::uint64_t workers)
    : plan_(std::move(plan)),
      dependents_(std::move(dependents)),
      ranks_(std::move(ranks)),
      known_(std::move(known)),
      workers_(workers) {}

void RunEstimate::started(const std::string& name, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  running_[name] = at;
}

void RunEstimate::finished(const std::string& name) {
  std::lock_guard lock(mutex_);
  running_.erase(name);
  finished_[name] = true;
}

std::optional<std::chrono::steady_clock::time_point> RunEstimate::expected_end(
    std::chrono::steady_clock::time_point now) {
  RunMoment moment;
  {
    // The lock is held only while copying, so tasks can still start and end while the estimate is
    // computed.
    std::lock_guard lock(mutex_);
    for (const auto& [name, at] : running_) {
      moment.running[name] = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at);
    }
    moment.finished = finished_;
  }
  auto left = estimate_remaining(plan_, dependents_, ranks_, known_, moment, workers_);
  if (!left) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*left);
}

}  // namespace vortan
