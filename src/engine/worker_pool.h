#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/console.h"
#include "base/error.h"
#include "cache/audit.h"
#include "cache/dependency_outputs.h"
#include "cache/remote_session.h"
#include "cache/run_fingerprints.h"
#include "config/config.h"
#include "config/interpolate.h"
#include "engine/extra_args.h"
#include "engine/output_mode.h"
#include "engine/trace.h"
#include "platform/env.h"
#include "progress/progress.h"
#include "runner/run_command.h"

namespace vortan {

// The ready task names of one run, the lowest rank first (see `set_ranks`),
// otherwise first in first out. The coordinator appends; the workers take.
// Once stopped, `take` hands out nothing more and every waiting worker wakes
// up. A name's rank is looked up once, when it is pushed; the ready names are
// a heap on (rank, arrival), so neither push nor take looks at the others.
class WorkQueue {
 public:
  void push(std::string name);
  // Which ready name starts first (lowest first); a name without a rank
  // comes after every ranked one. Applies to names pushed afterwards.
  void set_ranks(std::unordered_map<std::string, std::size_t> ranks);
  // Takes out every name not handed out yet; returns how many there were.
  std::size_t clear();
  // Blocks until a name is ready (returned) or the queue is stopped (nullopt).
  std::optional<std::string> take();
  // Says that the worker handed a name by `take` is done with it.
  void done() { busy_.fetch_sub(1); }
  // The processors the run's threads share (the coordinator's among them):
  // a worker looks for the next name before it sleeps only while one of
  // them is free for it, so that on a machine with no spare processor its
  // looking never slows the worker that runs a task.
  void set_processors(unsigned processors) { processors_.store(processors); }
  void stop();

 private:
  struct Ready {
    std::size_t rank;
    std::uint64_t arrival;
    std::string name;
  };
  // Orders the heap so that its front is the lowest (rank, arrival).
  static bool later(const Ready& a, const Ready& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.arrival > b.arrival;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  // Whether a name is ready or the queue stopped, for a worker that looks
  // before it sleeps; changed under `mutex_`.
  std::atomic<bool> takeable_{false};
  // Workers looking before they sleep: a push while one is leaves the
  // sleeping ones alone, so that a chain does not wake an idle worker for
  // every step only to send it back to sleep.
  std::atomic<int> spinning_{0};
  std::atomic<int> busy_{0};
  std::atomic<unsigned> processors_{~0U};
  std::vector<Ready> heap_;
  std::uint64_t arrivals_ = 0;
  std::unordered_map<std::string, std::size_t> ranks_;
  bool stopped_ = false;
};

// The task's directory and its variables, their ${...} references expanded
// as in its command.
CommandPlace command_place(const TaskConfig& task, const VariableMap& variables);

// A check made just before task `name` starts: nothing when it may run, or
// the failed result it ends with instead.
using StartCheck = std::function<std::optional<TaskResult>(const std::string& name, bool parallel)>;

// What a worker reports back for each task it took: the result of
// `execute_task`, or its error, and the reason for the run's one remote
// cache warning when this task met the remote's first failure.
struct Completion {
  std::string name;
  Result<TaskResult> result;
  std::optional<std::string> remote_warning;
  // The run's other cache warnings that came up meanwhile, each once.
  std::vector<std::string> cache_notices;
  // The command line as expanded for the task.
  std::string command = {};
  // Which worker took the task (from 1), when, the id of the task's span
  // (what its `TRACEPARENT` names) and the cache's timed steps.
  std::uint64_t worker = 0;
  std::chrono::steady_clock::time_point started = {};
  std::chrono::steady_clock::time_point ended = {};
  std::string span_id = {};
  TaskPhases phases = {};
  // What the audit found in the run of the task's command, if traced.
  std::optional<AuditFindings> audit = {};
};

// A task a worker has just taken up, for a record that must know of it
// should the run be cut off before it ends.
struct TaskStart {
  std::string name;
  std::uint64_t worker = 0;
  std::chrono::steady_clock::time_point started;
  std::string span_id;
};

// A set of task names the coordinator adds to before it queues those tasks;
// workers ask. Any thread.
class TaskNameSet {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
  }
  bool contains(const std::string& name) {
    std::lock_guard lock(mutex_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// Each queued task's dependencies as the run left them (see
// `CacheContext::dependencies`). The coordinator sets a task's before it
// queues that task; its worker takes them. Any thread.
class DependencyStates {
 public:
  void set(const std::string& name, std::vector<DependencyState> states) {
    std::lock_guard lock(mutex_);
    states_[name] = std::move(states);
  }
  std::vector<DependencyState> take(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = states_.find(name);
    if (found == states_.end()) {
      return {};
    }
    std::vector<DependencyState> states = std::move(found->second);
    states_.erase(found);
    return states;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<DependencyState>> states_;
};

// Everything the workers of one run share. Owned jointly by the coordinator
// and the workers, so that a worker still executing when the run returns
// early finds its state intact. Only `queue`, `completions`, `progress`,
// `fingerprints` and `remote` change during the run; they guard themselves.
// Each worker opens its own connection to `remote`.
struct WorkerContext {
  WorkQueue queue;
  Channel<Completion> completions;
  RunProgress progress;
  std::map<std::string, TaskConfig> tasks;
  VariableMap variables;
  // The run's fingerprint work, shared between its tasks.
  std::unique_ptr<RunFingerprints> fingerprints;
  ExtraArgs extra_args;
  // The environment the run sees, for the tasks' `input_env`.
  platform::Env env;
  // The run's remote cache; null when it has none.
  std::shared_ptr<RemoteCacheSession> remote;
  CacheNotices cache_notices;
  DependencyStates dependencies;
  // Every task runs whatever its cache says (--force).
  bool force = false;
  // Trace each command with the tracer library at `tracer` (`--audit`).
  AuditMode audit = AuditMode::Off;
  std::optional<std::filesystem::path> tracer;
  // The project root, absolute, for what the audit counts.
  std::string root;
  // A failure leaves the others running (--keep-going); otherwise the first
  // failure stops the queue.
  bool keep_going = false;
  // Work out why each task runs (see `CacheContext::reasons`).
  bool reasons = true;
  bool hit_keys = true;
  bool parallel = false;
  // How the run shows output, whether commands' output is captured, and the
  // width of the names in front of prefixed lines.
  OutputChoice output;
  bool capture = false;
  std::size_t prefix_width = 0;
  // Where prefixed lines are printed; the run's console.
  Console* console = nullptr;
  // Tasks that write straight to the terminal (an interactive task, or the
  // one requested task left): not captured, not on the progress bar.
  TaskNameSet streamed;
  // Where the tasks' lock files go; no locking when empty.
  std::optional<std::string> lock_directory;
  std::shared_ptr<CommandRunner> runner;
  // Asked just before a task starts; a result means the task must not run
  // and ends with it. Empty: every task runs. Called on worker threads.
  StartCheck before_start = {};
  // The trace the run belongs to: every command gets a `TRACEPARENT` naming
  // its task's own span, a child of `parent_id` (the run's span), and the
  // `TRACESTATE` the run came with.
  TraceContext trace;
  // Told of each task as a worker takes it up. Called on worker threads.
  std::function<void(const TaskStart&)> on_started = {};
};

// Starts `body` on a thread of its own that nobody joins; the error "failed to
// spawn thread: {reason}" when the system refuses.
using ThreadSpawner = std::function<Status(std::function<void()> body)>;
Status spawn_detached_thread(std::function<void()> body);

// Starts `count` workers on `context`, each taking names from the queue,
// executing them and sending a completion, until the queue is stopped. If a
// thread cannot be started, the ones already started are stopped and the
// error is returned. Coordinator only.
Status start_workers(const std::shared_ptr<WorkerContext>& context, std::uint64_t count,
                     const ThreadSpawner& spawn = spawn_detached_thread);

// The number of worker threads alive in the process (any run).
int live_worker_threads();

}  // namespace vortan
