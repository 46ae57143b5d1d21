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

// How a task handed out ended, as far as scheduling cares.
enum class TaskEnd {
  // A success, or a failure its task tolerates: its dependents may use it.
  Usable,
  // A failure its task does not tolerate: the run stops, or with keep-going
  // leaves out everything that depends on it.
  Failed,
  // Cancelled, or it could not be executed: the run stops, keep-going or not.
  Halted,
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
    // A failure leaves out what depends on it instead of stopping the run.
    bool keep_going = false;
  };

  // `plan` lists each task after its dependencies; `requested` are the
  // tasks asked for by name.
  ScheduleState(const std::vector<std::string>& plan,
                const std::map<std::string, TaskConfig>& tasks,
                const std::set<std::string>& requested, Options options);

  // The tasks that depend on nothing of the plan, in plan order.
  std::vector<StartOrder> start();

  // What a task's end released.
  struct Released {
    // Every dependent that no longer waits for anything, a held one too.
    std::vector<std::string> ready;
    // Those of them to hand out now.
    std::vector<StartOrder> start;
    // The end counts for the dependents: a usable one while the run was not
    // stopping.
    bool counted = false;
    // This end stopped the run: the coordinator drops what is still queued
    // (telling `dropped`) and stops the commands still running.
    bool stop = false;
  };

  // `name`'s completion arrived, ending as `end`: it no longer runs or holds
  // the terminal. A usable end releases the dependents that waited only for
  // it; a failure leaves out everything that depends on it, directly or not,
  // when the run keeps going, and otherwise stops the run, as a halted end
  // always does. Once the run is stopping, nothing is released or left out.
  Released finished(const std::string& name, TaskEnd end);

  // `count` queued tasks were dropped when the run stopped: they will never
  // complete.
  void dropped(std::size_t count);

  // What waited for the terminal and may start now that it is free: the
  // ordinary tasks at once, an interactive one when nothing else runs.
  std::vector<StartOrder> take_held();

  bool stopping() const { return stopping_; }
  // Tasks handed out whose completion has not arrived.
  std::int64_t pending() const { return pending_; }
  bool blocked(const std::string& name) const { return blocked_.contains(name); }
  const Dependents& dependents() const { return dependents_; }

 private:
  void leave_out_dependents_of(const std::string& name);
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
