#include "engine/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "util/display_text.h"
#include "util/utf8.h"

namespace vortan {

namespace {

using std::chrono::nanoseconds;

}  // namespace

std::string format_duration(nanoseconds span) {
  std::int64_t ns = span.count() < 0 ? 0 : span.count();
  std::int64_t divisor = 1;
  std::string_view unit = "ns";
  if (ns >= 1'000'000'000) {
    divisor = 1'000'000'000;
    unit = "s";
  } else if (ns >= 1'000'000) {
    divisor = 1'000'000;
    unit = "ms";
  } else if (ns >= 1'000) {
    divisor = 1'000;
    unit = "µs";
  }
  // Whole and fractional parts apart, so that hundredths of very long spans
  // cannot overflow; the unit is already fixed, so 999.996 ms rounds up to
  // 1000.00ms rather than moving to seconds.
  std::int64_t whole = ns / divisor;
  std::int64_t rest = ns % divisor;
  std::int64_t hundredths = whole * 100 + (rest * 100 + divisor / 2) / divisor;
  return fmt::format("{}.{:02}{}", hundredths / 100, hundredths % 100, unit);
}

namespace {

// What the critical-path search remembers per task: the heaviest chain ending
// there, kept as a link to its predecessor so that a long chain is not copied
// once per task, and that chain's total including the task itself.
struct ChainEnd {
  std::optional<std::string> previous;
  nanoseconds total{0};
};

using ChainMemo = std::unordered_map<std::string, ChainEnd>;

nanoseconds duration_of(const Durations& durations, const std::string& name) {
  auto it = durations.find(name);
  return it == durations.end() ? nanoseconds{0} : it->second;
}

// Fills `memo` for `name` and everything it depends on, depth first with an
// explicit stack so that a chain of any length fits.
const ChainEnd& longest_chain(const std::string& root,
                              const std::map<std::string, TaskConfig>& tasks,
                              const Durations& durations, ChainMemo& memo) {
  if (auto found = memo.find(root); found != memo.end()) {
    return found->second;
  }
  struct Frame {
    const std::string* name;
    std::size_t next_dependency = 0;
  };
  // Tasks on the stack are "in progress"; a dependency cycle (which
  // validation rules out) would meet one of them and count it as zero.
  std::unordered_map<std::string, bool> in_progress;
  std::vector<Frame> stack{{&root}};
  in_progress[root] = true;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    auto task = tasks.find(*frame.name);
    const std::vector<std::string>* dependencies =
        task == tasks.end() ? nullptr : &task->second.depends_on;
    if (dependencies != nullptr && frame.next_dependency < dependencies->size()) {
      const std::string& dependency = (*dependencies)[frame.next_dependency++];
      if (!memo.contains(dependency) && !in_progress[dependency]) {
        in_progress[dependency] = true;
        stack.push_back(Frame{&dependency});
      }
      continue;
    }
    // Every dependency is settled: choose the heaviest, the earlier on a tie.
    // A dependency whose chain weighs nothing never joins the chain.
    ChainEnd end;
    nanoseconds best{0};
    if (dependencies != nullptr) {
      for (const std::string& dependency : *dependencies) {
        auto it = memo.find(dependency);
        if (it != memo.end() && it->second.total > best) {
          best = it->second.total;
          end.previous = dependency;
        }
      }
    }
    end.total = best + duration_of(durations, *frame.name);
    in_progress[*frame.name] = false;
    memo[*frame.name] = std::move(end);
    stack.pop_back();
  }
  return memo.at(root);
}

}  // namespace

Chain critical_path(const std::map<std::string, TaskConfig>& tasks,
                    const std::vector<std::string>& plan, const Durations& durations) {
  ChainMemo memo;
  // The best starts as the empty chain of length zero and is replaced only by
  // a strictly heavier one, so on a tie the earlier name in the plan stays.
  const std::string* best_name = nullptr;
  nanoseconds best{0};
  for (const std::string& name : plan) {
    const ChainEnd& end = longest_chain(name, tasks, durations, memo);
    if (end.total > best) {
      best = end.total;
      best_name = &name;
    }
  }
  Chain chain;
  if (best_name == nullptr) {
    return chain;
  }
  chain.length = best;
  std::optional<std::string> at = *best_name;
  while (at) {
    chain.names.push_back(*at);
    at = memo.at(*at).previous;
  }
  std::reverse(chain.names.begin(), chain.names.end());
  return chain;
}

void print_summary(Console& console, const RunStats& stats,
                   const std::map<std::string, TaskConfig>& tasks,
                   const std::vector<std::string>& plan,
                   std::chrono::steady_clock::time_point now) {
  nanoseconds elapsed = std::chrono::duration_cast<nanoseconds>(now - stats.start);
  if (elapsed < nanoseconds{0}) {
    elapsed = nanoseconds{0};
  }
  nanoseconds busy{0};
  for (const auto& [name, duration] : stats.durations) {
    busy += duration;
  }
  nanoseconds saved = busy > elapsed ? busy - elapsed : nanoseconds{0};

  std::string text = "\n" + console.paint("Summary:", Style{.bold = true}) + "\n";
  text +=
      fmt::format("  {} succeeded, {} cached, {} warned, {} failed\n",
                  console.paint(std::to_string(stats.succeeded), Style{.colour = Colour::Green}),
                  console.paint(std::to_string(stats.cached), Style{.colour = Colour::Cyan}),
                  console.paint(std::to_string(stats.warned), Style{.colour = Colour::Yellow}),
                  console.paint(std::to_string(stats.failed), Style{.colour = Colour::Red}));
  if (stats.cancelled > 0 || stats.not_run > 0) {
    text.pop_back();
    if (stats.cancelled > 0) {
      text += fmt::format(", {} cancelled", stats.cancelled);
    }
    if (stats.not_run > 0) {
      text += fmt::format(", {} not run", stats.not_run);
    }
    text += "\n";
  }
  // One failure is the report just above; several (keep-going) are gathered
  // here, so that a long CI log shows them all in one place.
  if (stats.failures.size() > 1) {
    std::string names;
    for (const std::string& name : stats.failures) {
      names += (names.empty() ? "" : ", ") + display(name);
    }
    text += "  Failed: " + console.paint(names, Style{.colour = Colour::Red}) + "\n";
  }
  nanoseconds cache_saved{0};
  for (const auto& [name, duration] : stats.cache_saved) {
    cache_saved += duration;
  }
  std::vector<std::string> savings;
  auto saving = [&](nanoseconds span, std::string_view how) {
    if (span > nanoseconds{0}) {
      savings.push_back(
          console.paint(format_duration(span), Style{.colour = Colour::Yellow, .bold = true}) +
          " saved " + std::string(how));
    }
  };
  saving(saved, "via parallelism");
  saving(cache_saved, "by the cache");
  text += "  Total time: " + format_duration(elapsed);
  if (!savings.empty()) {
    text += " (" + savings.front();
    for (std::size_t i = 1; i < savings.size(); ++i) {
      text += ", " + savings[i];
    }
    text += ")";
  }
  text += "\n";
  if (!stats.durations.empty()) {
    Chain chain = critical_path(tasks, plan, stats.durations);
    if (chain.names.size() >= 2) {
      std::string joined;
      // An interactive task's time is mostly the user's typing: it is on
      // the path, but no tip tells anyone to speed it up.
      const std::string* slowest = nullptr;
      for (const std::string& name : chain.names) {
        nanoseconds took = duration_of(stats.durations, name);
        auto task = tasks.find(name);
        const bool interactive = task != tasks.end() && task->second.interactive;
        if (!interactive && (slowest == nullptr || took > duration_of(stats.durations, *slowest))) {
          slowest = &name;
        }
        joined += (joined.empty() ? "" : " ➔ ") + display(name) + " " + format_duration(took);
      }
      text += "\n" +
              console.paint("Critical Path (Bottleneck):", Style{.bold = true, .dimmed = true}) +
              "\n";
      text += "  " + console.paint(joined, Style{.colour = Colour::Magenta}) + "\n";
      if (slowest != nullptr) {
        text += "  Tip: Speeding up " +
                console.paint(display(*slowest), Style{.colour = Colour::Yellow}) +
                " will reduce total run time.\n";
      }
    }
  }
  // What daemons started stays after the run: said last, where it is seen.
  for (const auto& [name, pids] : stats.left_running) {
    std::string ids;
    for (std::int64_t pid : pids) {
      ids += (ids.empty() ? "" : ", ") + std::to_string(pid);
    }
    text += "\n" + console.paint("ℹ", Style{.colour = Colour::Blue, .bold = true}) +
            " Left running: " + display(name) + (pids.size() == 1 ? " (pid " : " (pids ") + ids +
            ")\n";
  }
  console.out(text);
}

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Ok:
      return "ok";
    case TaskStatus::Cached:
      return "cached";
    case TaskStatus::Restored:
      return "restored";
    case TaskStatus::Failed:
      return "failed";
    case TaskStatus::Warned:
      return "warned";
    case TaskStatus::Cancelled:
      return "cancelled";
    case TaskStatus::NotRun:
      break;
  }
  return "not run";
}

std::vector<TaskOutcome> task_outcomes(const RunStats& stats,
                                       const std::vector<std::string>& plan) {
  std::unordered_map<std::string_view, const TaskOutcome*> ended;
  for (const TaskOutcome& outcome : stats.outcomes) {
    ended.emplace(outcome.name, &outcome);
  }
  std::vector<TaskOutcome> outcomes;
  outcomes.reserve(plan.size());
  for (const std::string& name : plan) {
    auto found = ended.find(name);
    outcomes.push_back(found != ended.end()
                           ? *found->second
                           : TaskOutcome{.name = name, .status = TaskStatus::NotRun});
  }
  return outcomes;
}

}  // namespace vortan
