#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vortan {

using Estimates = std::unordered_map<std::string, std::chrono::nanoseconds>;
using Dependents = std::unordered_map<std::string, std::vector<std::string>>;

// Every task of `plan` with an estimated duration: its own from `known`,
// otherwise the median of the known ones that are in the plan (the lower of
// the two middle ones), or zero when none is known.
Estimates fill_estimates(const std::vector<std::string>& plan, const Estimates& known);

// The rank (0 starts first) of each task of `plan` among ready tasks: the
// longer the heaviest chain of estimated durations from the task through its
// `dependents` to the end of the plan, the earlier; ties in plan order.
// `plan` lists each task after its dependencies; `estimates` covers it.
std::unordered_map<std::string, std::size_t> start_ranks(const std::vector<std::string>& plan,
                                                         const Dependents& dependents,
                                                         const Estimates& estimates);

// What a run has left at one moment: the tasks running and how long each
// has run so far, and the tasks done.
struct RunMoment {
  std::unordered_map<std::string, std::chrono::nanoseconds> running;
  std::unordered_map<std::string, bool> finished;
};

// How long the rest of the run is expected to take on `workers` workers,
// starting ready tasks by `ranks` with each task taking its estimate (a
// running one the rest of it, at least nothing). Unset when some running
// task has no estimate in `known`, or no task has one. Tasks of `plan` after
// a failure that ends the run are counted as if it went on.
std::optional<std::chrono::nanoseconds> estimate_remaining(
    const std::vector<std::string>& plan, const Dependents& dependents,
    const std::unordered_map<std::string, std::size_t>& ranks, const Estimates& known,
    const RunMoment& moment, std::uint64_t workers);

}  // namespace vortan
