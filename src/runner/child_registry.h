#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace vortan {

// Why a running child was asked to stop.
enum class StopReason {
  Cancelled,  // the run stopped (a failure elsewhere, a watch restart)
  TimedOut,   // its task's time limit passed
};

// One spawned task command as the registry knows it, without descriptors:
// the registry hands out copies of it (to the executors, the interrupt and
// job-control threads), and a copy can never pull a descriptor from under
// anyone. The descriptors of an entry are in its `ChildPipes`.
struct ChildHandle {
  std::uint32_t pid = 0;
  // The value of `k_task_marker` in the command's environment, which every
  // process it starts inherits: how an orphan adopted by the runner is told
  // to be this command's.
  std::string marker;
  // What the command leaves running when it ends is its service and stays.
  bool daemon = false;
  // The terminal whose foreground the command's group holds: one of the
  // runner's standard streams (0, 1 or 2), which stay open for the whole
  // process; -1: none.
  int terminal_fd = -1;
  // Whether the child leads a process group of its own, which every signal
  // sent to it then reaches as a whole.
  bool own_group = false;
  // Set once the child has been sent SIGTERM to stop it; its executor sends
  // SIGKILL when it outlives the grace period.
  std::optional<StopReason> stop;
  // The raw wait status once the process has been reaped.
  std::optional<int> wait_status;
};

// The registry's own copies of a command's captured pipes (standard input
// is always inherited, so it has none; empty when output is not captured).
// Never the descriptors the executor reads from, and never handed out as
// numbers: they belong to the entry alone and close, once, when it leaves
// the registry (its child seen ended, its wait failed) or when whoever
// took the entries out (`drain`, `shut_down`) lets them go.
struct ChildPipes {
  platform::UniqueFd stdout_fd;
  platform::UniqueFd stderr_fd;
};

// An entry of the registry, or one taken out of it: move-only.
struct RegisteredChild {
  ChildHandle handle;
  ChildPipes pipes;
};

// The environment variable that marks every process a task command starts.
inline constexpr const char* k_task_marker = "VORTAN_TASK_ID";

// A process adopted by the runner (the orphan of a task's process) that no
// executor waits for.
struct Orphan {
  pid_t pid = -1;
  pid_t group = -1;
};

// What one poll of a registered child found.
struct ChildPoll {
  enum class State {
    Running,  // still registered and not ended
    Exited,   // ended; the entry has been removed and is in `handle`
    Gone,     // the entry was taken out by the interrupt handler
    Stopped,  // still registered, and just stopped by a signal (Ctrl-Z)
  };
  State state = State::Running;
  // A copy of the entry (Running, Exited, Stopped); empty when Gone. An
  // exited entry's pipes have been closed already.
  ChildHandle handle;
};

// The list of running task commands, in the order they were registered.
// Touched by the worker threads (each executor appends, polls and removes its
// own child) and by the interrupt thread (which drains it). Every method
// takes the one mutex for its whole duration and calls nothing that blocks,
// except `wait_for_spawns`, which waits on a condition and holds the mutex
// only between wake-ups.
class ChildRegistry {
 public:
  // Non-blocking wait on a process: its raw wait status once ended.
  using Waiter = std::function<Result<std::optional<int>>(pid_t)>;

  // A registry that waits on children with `waiter` (tests script it).
  explicit ChildRegistry(Waiter waiter);
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // The process-wide registry, created on first use and never destroyed.
  static ChildRegistry& process_registry();

  // Appends `child` at the end. Returns false once `shut_down` has run,
  // closing its pipes: the caller must then kill its child itself.
  bool append(RegisteredChild child);

  // Announces a spawn about to start, so that the interrupt handler waits for
  // it to be registered and killed. Returns false, counting nothing, once
  // `shut_down` has run: the command must then not be started at all.
  bool begin_spawn();

  // Ends a spawn announced by `begin_spawn`: appends `child` (the one
  // started) even after `shut_down`, so that the interrupt handler's last
  // `drain` finds and kills it; with nullopt (the spawn failed) it only stops
  // counting.
  void finish_spawn(std::optional<RegisteredChild> child);

  // Waits up to `bound` until no spawn announced by `begin_spawn` is still in
  // flight; true when none is.
  bool wait_for_spawns(std::chrono::milliseconds bound);

  // Finds `pid` and, unless its status is known already, waits on it without
  // blocking. An ended child's entry is removed in the same critical section
  // and its pipes closed. When the wait fails the entry is removed too (its
  // pipes closed) and the OS error returned: a pid nobody can reap must never
  // be signalled later.
  Result<ChildPoll> poll(std::uint32_t pid);

  // Takes out every entry, in order, leaving the list empty; their pipes are
  // the caller's from now on.
  std::vector<RegisteredChild> drain();

  // Stops the run in progress: every registered child not asked before gets
  // SIGTERM (its whole group) and is marked cancelled, and so is every child
  // registered until `resume`. Returns at once; each executor reaps its own
  // child and sends SIGKILL after the grace period.
  void cancel_all();

  // Whether `cancel_all` has run since the last `resume`: a command about to
  // start should not.
  bool cancelling() const;

  // Lets children run again after `cancel_all`, for the next run.
  void resume();

  // Sends SIGTERM to the group of `pid` and marks it stopped for `reason`,
  // unless it was asked to stop before.
  void request_stop(std::uint32_t pid, StopReason reason);

  // As `drain`, and refuses every later `append`, so that a command spawned
  // while the process shuts down cannot outlive it.
  std::vector<RegisteredChild> shut_down();

  size_t size() const;

  // Reaps the adopted orphans that have ended (never a registered command)
  // and returns the live ones that belong to no registered command and to no
  // daemon: those a command that ended left behind, or whose origin cannot be
  // told. Nullopt while a spawn is in flight (its child may not be
  // registered yet): ask again a moment later.
  std::optional<std::vector<Orphan>> orphans_to_stop();

  // Copies of the registered commands' handles (their process groups and
  // the terminals they hold), to suspend or resume them all.
  std::vector<ChildHandle> running();

  // The live adopted orphans that no daemon owns (those of running commands
  // included): what a Ctrl-Z stops beside the commands' groups.
  std::vector<Orphan> adopted_to_suspend();

 private:
  mutable std::mutex mutex_;
  std::condition_variable spawns_done_;
  std::vector<RegisteredChild> entries_;
  int spawns_in_flight_ = 0;
  bool shut_down_ = false;
  bool cancelling_ = false;
  Waiter waiter_;
  // The markers of the daemons started so far: what they leave is spared.
  std::vector<std::string> daemon_markers_;
};

// Whether an adopted process whose environment holds `marker` (nullopt: it
// cannot be read, or holds none) is spared: it belongs to a running command
// or to a daemon, whose markers are `spared`. Pure.
bool is_spared(const std::optional<std::string>& marker, const std::vector<std::string>& spared);

}  // namespace vortan
