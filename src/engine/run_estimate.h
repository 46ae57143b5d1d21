#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/priority.h"
#include "progress/progress.h"

namespace vortan {

// The progress bar's clock: follows the tasks of one run as they start and
// end, and expects the rest to take what `estimate_remaining` says. Any
// thread; one mutex guards what it follows.
class RunEstimate final : public RunClock {
 public:
  RunEstimate(std::vector<std::string> plan, Dependents dependents,
              std::unordered_map<std::string, std::size_t> ranks, Estimates known,
              std::uint64_t workers);

  void started(const std::string& name, std::chrono::steady_clock::time_point at) override;
  void finished(const std::string& name) override;
  std::optional<std::chrono::steady_clock::time_point> expected_end(
      std::chrono::steady_clock::time_point now) override;

 private:
  const std::vector<std::string> plan_;
  const Dependents dependents_;
  const std::unordered_map<std::string, std::size_t> ranks_;
  const Estimates known_;
  const std::uint64_t workers_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> running_;
  std::unordered_map<std::string, bool> finished_;
};

}  // namespace vortan
