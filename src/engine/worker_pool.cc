#include "engine/worker_pool.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "cache/task_cache.h"
#include "engine/run_progress.h"

namespace vortan {

namespace {

std::atomic<int> g_live_workers{0};

void run_one(WorkerContext& context, RemoteConnection& remote, const std::string& name) {
  const TaskConfig& task = context.tasks.at(name);
  const std::vector<std::string>& extra_args = context.extra_args.for_task(name);
  std::string command_line = interpolate_command(task.cmd, extra_args, context.variables);
  if (context.parallel) {
    show_task_started(context.progress, name);
  }
  Result<TaskResult> result = execute_task(name, task, *context.fingerprints, extra_args,
                                           command_line, context.parallel, *context.runner,
                                           CacheContext{.env = &context.env,
                                                        .remote = &remote,
                                                        .notices = &context.cache_notices,
                                                        .rerun = context.rerun.contains(name)});
  if (context.parallel) {
    show_task_finished(context.progress, name);
  }
  context.completions.send(
      Completion{name, std::move(result), remote.take_warning(), context.cache_notices.take()});
}

void worker_loop(WorkerContext& context) {
  // This worker's own connection, opened when a task first needs it.
  RemoteConnection remote(context.remote);
  while (auto name = context.queue.take()) {
    run_one(context, remote, *name);
  }
}

}  // namespace

void WorkQueue::push(std::string name) {
  {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  ready_.notify_one();
}

std::optional<std::string> WorkQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return stopped_ || !names_.empty(); });
  if (stopped_) {
    return std::nullopt;
  }
  // The ready name ranked first starts first; names without a rank, in the
  // order they came.
  auto first = names_.begin();
  auto rank_of = [&](const std::string& name) {
    auto it = ranks_.find(name);
    return it != ranks_.end() ? it->second : SIZE_MAX;
  };
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    if (rank_of(*it) < rank_of(*first)) {
      first = it;
    }
  }
  std::string name = std::move(*first);
  names_.erase(first);
  return name;
}

void WorkQueue::set_ranks(std::unordered_map<std::string, std::size_t> ranks) {
  std::lock_guard lock(mutex_);
  ranks_ = std::move(ranks);
}

void WorkQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
}

Status spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    return make_error(std::string("failed to spawn thread: ") + error.code().message());
  }
  return ok();
}

Status start_workers(const std::shared_ptr<WorkerContext>& context, std::uint64_t count,
                     const ThreadSpawner& spawn) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // Counted before the thread exists so that a caller waiting for the count
    // to drop never sees a worker that has not started yet as gone.
    g_live_workers.fetch_add(1);
    Status started = spawn([shared = context]() mutable {
      worker_loop(*shared);
      // The context may be the last reference to the runner: let it go
      // before announcing that this worker is gone.
      shared.reset();
      g_live_workers.fetch_sub(1);
    });
    if (!started.has_value()) {
      g_live_workers.fetch_sub(1);
      // No task has been queued yet, so none is lost or started twice.
      context->queue.stop();
      return started;
    }
  }
  return ok();
}

int live_worker_threads() { return g_live_workers.load(); }
}  // namespace vortan
