#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "engine/priority.h"

namespace vortan {

// A task to hand to the workers now. `streams`: it gets the terminal to
// itself (its output is not captured and the progress bar goes for good).
struct StartOrder {
  std::string name;
  bool streams = false;

  bool operator==(const StartOrder&) const = default;
};

// Which tasks of a run may start when: how many dependencies each still
// waits for, the tasks held back while one holds the terminal (and the
// interactive ones, until nothing else runs), those left out because a
// dependency failed, and whether the run is stopping. A value with no
// threads, clock or output: the coordinator asks it and hands every
// returned order to the workers, in order.
class ScheduleState {
 public:
  struct Options {
    // More than one task on more than one worker.
    bool parallel = false;
    // A lone requested task may write straight to the terminal (the output
    // mode shows only failures).
    bool lone_task_streams = false;
  };

  // `plan` lists each task after its dependencies; `requested` are the
  // tasks asked for by name.
  ScheduleState(const std::vector<std::string>& plan,
                const std::map<std::string, TaskConfig>& tasks,
                const std::set<std::string>& requested, Options options);

  // The tasks that depend on nothing of the plan, in plan order.
  std::vector<StartOrder> start();

  // `name`'s completion arrived (whatever its result): it no longer runs or
  // holds the terminal.
  void completed(const std::string& name);

  // What a task's end released.
  struct Released {
    // Every dependent that no longer waits for anything, a held one too.
    std::vector<std::string> ready;
    // Those of them to hand out now.
    std::vector<StartOrder> start;
  };

  // `name` ended with a result its dependents may use (a success, or a
  // failure it tolerates): the dependents that waited only for it now.
  // Nothing once the run is stopping.
  Released finished(const std::string& name);

  // `name` failed and the run keeps going: everything that depends on it,
  // directly or not, is left out.
  void failed(const std::string& name);

  // Nothing more starts; `dropped` queued tasks will never complete.
  // Returns false when the run was stopping already (nothing changes).
  bool stop(std::size_t dropped);

  // What waited for the terminal and may start now that it is free: the
  // ordinary tasks at once, an interactive one when nothing else runs.
  std::vector<StartOrder> take_held();

  bool stopping() const { return stopping_; }
  // Tasks handed out whose completion has not arrived.
  std::int64_t pending() const { return pending_; }
  bool blocked(const std::string& name) const { return blocked_.contains(name); }
  const Dependents& dependents() const { return dependents_; }

 private:
  // Hands out `name` now, or holds it while the terminal is taken.
  void make_ready(const std::string& name, std::vector<StartOrder>& out);
  void hand_out(const std::string& name, bool streams, std::vector<StartOrder>& out);

  const std::vector<std::string>& plan_;
  const std::map<std::string, TaskConfig>& tasks_;
  const std::set<std::string>& requested_;
  Options options_;
  // A name listed twice in `depends_on` counts twice and is released twice.
  std::unordered_map<std::string, std::uint64_t> waiting_on_;
  Dependents dependents_;
  std::int64_t pending_ = 0;
  std::size_t started_ = 0;
  std::vector<std::string> held_;
  std::optional<std::string> holding_terminal_;
  bool stopping_ = false;
  std::unordered_set<std::string> blocked_;
};

}  // namespace vortan
