#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vortan {

// One timed step of the cache's work for a task: "fingerprint" (walking and
// digesting its inputs), "remote lookup" (asking the shared cache for its
// entry), "download" (bringing a found entry's files) and "upload" (sharing
// a result). Written by the task's worker only.
struct TaskPhase {
  std::string name;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

using TaskPhases = std::vector<TaskPhase>;

// Adds the time from its construction to its end to `phases` under `name`;
// nothing when `phases` is null.
class PhaseTimer {
 public:
  PhaseTimer(TaskPhases* phases, std::string name)
      : phases_(phases), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  ~PhaseTimer() {
    if (phases_ != nullptr) {
      phases_->push_back(TaskPhase{std::move(name_), start_, std::chrono::steady_clock::now()});
    }
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  TaskPhases* phases_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vortan
