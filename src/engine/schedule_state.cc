/*
 * Decides which tasks of a plan may start, by counting for each the dependencies still unfinished.
 * The constructor fills the counts, start() hands out the tasks at zero, and finished() lowers the
 * counts of dependents and releases those that reach it. Tasks that cannot have the terminal yet
 * wait in held_ until take_held() is called. Every order handed out raises pending_, so each must
 * be answered by one finished() call or be included in dropped().
 */
#include "engine/schedule_state.h"

#include <utility>

namespace vortan {

// The plan, the tasks and the requested names are kept as references, so the caller's containers
// must outlive this object.
ScheduleState::ScheduleState(const std::vector<std::string>& plan,
                             const std::map<std::string, TaskConfig>& tasks,
                             const std::set<std::string>& requested, Options options)
    : plan_(plan), tasks_(tasks), requested_(requested), options_(options) {
  waiting_on_.reserve(plan.size());
  // All names get an entry before any dependency is counted, because the next loop takes an entry
  // as the sign that a dependency is in the plan. One outside the plan is not waited for.
  for (const std::string& name : plan) {
    waiting_on_[name] = 0;
  }
  for (const std::string& name : plan) {
    for (const std::string& dependency : tasks.at(name).depends_on) {
      if (waiting_on_.contains(dependency)) {
        ++waiting_on_[name];
        dependents_[dependency].push_back(name);
      }
    }
  }
}

std::vector<StartOrder> ScheduleState::start() {
  std::vector<StartOrder> out;
  for (const std::string& name : plan_) {
    if (waiting_on_[name] == 0) {
      make_ready(name, out);
    }
  }
  return out;
}

ScheduleState::Released ScheduleState::finished(const std::string& name, TaskEnd end) {
  --pending_;
  if (holding_terminal_ == name) {
    holding_terminal_.reset();
  }
  Released out;
  if (stopping_) {
    return out;
  }
  if (end == TaskEnd::Failed && options_.keep_going) {
    leave_out_dependents_of(name);
    return out;
  }
  if (end != TaskEnd::Usable) {
    stopping_ = true;
    out.stop = true;
    return out;
  }
  out.counted = true;
  if (auto it = dependents_.find(name); it != dependents_.end()) {
    for (const std::string& dependent : it->second) {
      if (--waiting_on_[dependent] == 0 && !blocked_.contains(dependent)) {
        out.ready.push_back(dependent);
        make_ready(dependent, out.start);
      }
    }
  }
  return out;
}

void ScheduleState::dropped(std::size_t count) { pending_ -= static_cast<std::int64_t>(count); }

void ScheduleState::leave_out_dependents_of(const std::string& name) {
  std::vector<std::string> stack = {name};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (auto it = dependents_.find(current); it != dependents_.end()) {
      for (const std::string& dependent : it->second) {
        // Only a first insertion is followed further, so a task reached along two paths is walked
        // once.
        if (blocked_.insert(dependent).second) {
          stack.push_back(dependent);
        }
      }
    }
  }
}

std::vector<StartOrder> ScheduleState::take_held() {
  std::vector<StartOrder> out;
  if (stopping_ || holding_terminal_ || held_.empty()) {
    return out;
  }
  // The list is emptied first, and interactive tasks are put back in their old order.
  std::vector<std::string> waiting = std::exchange(held_, {});
  for (const std::string& name : waiting) {
    if (tasks_.at(name).interactive) {
      held_.push_back(name);
    } else {
      hand_out(name, false, out);
    }
  }
  // Ordinary tasks handed out just above already count as pending, so an interactive one starts
  // only if there were none. It takes the terminal, which keeps the others held.
  if (pending_ == 0 && !held_.empty()) {
    std::string name = held_.front();
    held_.erase(held_.begin());
    hand_out(name, true, out);
  }
  return out;
}

void ScheduleState::make_ready(const std::string& name, std::vector<StartOrder>& out) {
  if (holding_terminal_ || tasks_.at(name).interactive) {
    held_.push_back(name);
    return;
  }
  // A task asked for by name that nothing else runs beside, and after which
  // nothing is left to start, writes straight to the terminal, as a single
  // task does.
  const bool alone = pending_ == 0 && plan_.size() - started_ - blocked_.size() - held_.size() == 1;
  // The task itself is not yet in started_, hence the 1: a plan of 5 with 3 started, 1 blocked and
  // none held leaves just this one.
  const bool streams =
      alone && options_.parallel && options_.lone_task_streams && requested_.contains(name);
  hand_out(name, streams, out);
}

void ScheduleState::hand_out(const std::string& name, bool streams, std::vector<StartOrder>& out) {
  if (streams) {
    holding_terminal_ = name;
  }
  ++pending_;
  ++started_;
  out.push_back(StartOrder{name, streams});
}

}  // namespace vortan
