/*
 * Orders the tasks of a plan for starting and predicts how long a run still needs, from past
 * durations. Gaps in the known durations are filled first, and the filled table feeds both the
 * ranking and the prediction. The ranking walks the plan backwards, adding up chains. The
 * prediction replays the rest of the run on a simulated clock, taking ready tasks by those ranks.
 * Nothing is kept between calls.
 */
#include "engine/priority.h"

#include <algorithm>
#include <numeric>
#include <queue>

namespace vortan {

using std::chrono::nanoseconds;

Estimates fill_estimates(const std::vector<std::string>& plan, const Estimates& known) {
  std::vector<nanoseconds> values;
  for (const std::string& name : plan) {
    if (auto it = known.find(name); it != known.end()) {
      values.push_back(it->second);
    }
  }
  nanoseconds median{0};
  if (!values.empty()) {
    // With four values the index is (4 - 1) / 2 = 1, the lower middle one. The check for empty
    // comes first because size() - 1 would wrap around. nth_element reorders only this local copy.
    auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    median = *middle;
  }
  Estimates filled;
  for (const std::string& name : plan) {
    auto it = known.find(name);
    filled[name] = it != known.end() ? it->second : median;
  }
  return filled;
}

std::unordered_map<std::string, std::size_t> start_ranks(const std::vector<std::string>& plan,
                                                         const Dependents& dependents,
                                                         const Estimates& estimates) {
  // Dependents come later in the plan, so one pass from the end settles
  // each task's chain after those of everything that waits for it.
  std::unordered_map<std::string, nanoseconds> tail;
  tail.reserve(plan.size());
  // The same by position in the plan, for the sort below.
  std::vector<nanoseconds> tail_at(plan.size());
  for (std::size_t i = plan.size(); i > 0; --i) {
    const std::string& name = plan[i - 1];
    nanoseconds after{0};
    if (auto it = dependents.find(name); it != dependents.end()) {
      for (const std::string& dependent : it->second) {
        // A dependent outside the plan has no entry here and adds nothing to the chain.
        if (auto found = tail.find(dependent); found != tail.end()) {
          after = std::max(after, found->second);
        }
      }
    }
    auto own = estimates.find(name);
    // Only the heaviest branch counts: a 2 s task with dependents of 3 s and 1 s that end their
    // chains gets 3 + 2 = 5 s.
    tail_at[i - 1] = after + (own != estimates.end() ? own->second : nanoseconds{0});
    tail[name] = tail_at[i - 1];
  }
  std::vector<std::size_t> order(plan.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort must be stable: equal chains keep their plan order only because the positions start
  // out ascending.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tail_at[a] > tail_at[b]; });
  std::unordered_map<std::string, std::size_t> ranks;
  ranks.reserve(plan.size());
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    ranks.emplace(plan[order[rank]], rank);
  }
  return ranks;
}

std::optional<nanoseconds> estimate_remaining(
    const std::vector<std::string>& plan, const Dependents& dependents,
    const std::unordered_map<std::string, std::size_t>& ranks, const Estimates& known,
    const RunMoment& moment, std::uint64_t workers) {
  if (known.empty()) {
    return std::nullopt;
  }
  for (const auto& [name, elapsed] : moment.running) {
    if (!known.contains(name)) {
      return std::nullopt;
    }
  }
  Estimates estimates = fill_estimates(plan, known);
  auto is_finished = [&](const std::string& name) {
    auto it = moment.finished.find(name);
    // An entry whose value is false still counts as unfinished.
    return it != moment.finished.end() && it->second;
  };
  // Dependencies not yet finished, per task still to start.
  std::unordered_map<std::string, std::uint64_t> waiting;
  for (const std::string& name : plan) {
    waiting.try_emplace(name, 0);
  }
  for (const std::string& name : plan) {
    if (is_finished(name)) {
      continue;
    }
    if (auto it = dependents.find(name); it != dependents.end()) {
      for (const std::string& dependent : it->second) {
        ++waiting[dependent];
      }
    }
  }
  auto rank_of = [&](const std::string& name) {
    auto it = ranks.find(name);
    return it != ranks.end() ? it->second : plan.size();
  };
  using Ready = std::pair<std::size_t, const std::string*>;  // rank first
  // std::greater puts the lowest rank on top. The pointers refer to strings in `plan` and
  // `dependents`, which outlive the queue.
  std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
  for (const std::string& name : plan) {
    if (!is_finished(name) && !moment.running.contains(name) && waiting[name] == 0) {
      ready.emplace(rank_of(name), &name);
    }
  }
  using Ending = std::pair<nanoseconds, const std::string*>;  // when, from now
  std::priority_queue<Ending, std::vector<Ending>, std::greater<>> ending;
  for (const std::string& name : plan) {
    if (auto it = moment.running.find(name); it != moment.running.end()) {
      ending.emplace(std::max(estimates[name] - it->second, nanoseconds{0}), &name);
    }
  }
  nanoseconds now{0};
  // With zero slots nothing could start, and the loop below would read the top of an empty queue.
  const std::uint64_t slots = std::max<std::uint64_t>(workers, 1);
  // Each pass fills the free slots, then jumps to the next ending. On two workers, with a of 3 s,
  // b of 1 s and c of 1 s after b: b ends at 1, c at 2, a at 3, so the result is 3 s.
  while (!ready.empty() || !ending.empty()) {
    while (!ready.empty() && ending.size() < slots) {
      const std::string* name = ready.top().second;
      ready.pop();
      ending.emplace(now + estimates[*name], name);
    }
    auto [at, name] = ending.top();
    ending.pop();
    now = at;
    if (auto it = dependents.find(*name); it != dependents.end()) {
      for (const std::string& dependent : it->second) {
        // Undoes the counting above, one step per dependency that ends; the last one makes the
        // dependent ready at the current time.
        if (--waiting[dependent] == 0) {
          ready.emplace(rank_of(dependent), &dependent);
        }
      }
    }
  }
  return now;
}

}  // namespace vortan
