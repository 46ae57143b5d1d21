#include "engine/worker_pool.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "cache/task_cache.h"
#include "engine/run_progress.h"
#include "engine/task_output.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/trace_report.h"
#include "platform/tracer.h"
#include "util/display_text.h"

namespace vortan {

CommandPlace command_place(const TaskConfig& task, const VariableMap& variables) {
  CommandPlace place;
  place.directory = task.cwd;
  for (const auto& [name, value] : task.env) {
    place.env.emplace_back(name, interpolate_command(value, {}, variables));
  }
  return place;
}

namespace {

std::atomic<int> g_live_workers{0};

// The run's runner with one task's own limits added to every command, and
// the tracer when the run audits.
class TaskCommandRunner final : public CommandRunner {
 public:
  TaskCommandRunner(CommandRunner& inner, std::optional<std::chrono::milliseconds> timeout,
                    OutputSink on_output, bool one_stream, bool daemon,
                    std::vector<std::pair<std::string, std::string>> trace_context,
                    const WorkerContext& context, const TaskConfig& task)
      : inner_(inner),
        timeout_(timeout),
        on_output_(std::move(on_output)),
        one_stream_(one_stream),
        daemon_(daemon),
        trace_context_(std::move(trace_context)),
        context_(context),
        task_(task) {}
  Result<TaskResult> run(const std::string& command_line,
                         const std::vector<std::int32_t>& accepted_exit_codes,
                         bool capture) override {
    return run_traced(command_line, CommandOptions{.accepted_exit_codes = accepted_exit_codes,
                                                   .capture = capture,
                                                   .timeout = timeout_,
                                                   .place = traced({}),
                                                   .on_output = on_output_,
                                                   .one_stream = one_stream_,
                                                   .daemon = daemon_});
  }
  Result<TaskResult> run_in(const CommandPlace& place, const std::string& command_line,
                            const std::vector<std::int32_t>& accepted_exit_codes,
                            bool capture) override {
    return run_traced(command_line, CommandOptions{.accepted_exit_codes = accepted_exit_codes,
                                                   .capture = capture,
                                                   .timeout = timeout_,
                                                   .place = traced(place),
                                                   .on_output = on_output_,
                                                   .one_stream = one_stream_,
                                                   .daemon = daemon_});
  }

  // What the audit found in the last command run, when it was traced.
  std::optional<AuditFindings> take_findings() { return std::exchange(findings_, std::nullopt); }

 private:
  Result<TaskResult> run_traced(const std::string& command_line, CommandOptions options) {
    if ((context_.audit == AuditMode::Off && !task_.auto_inputs) || !context_.tracer) {
      return inner_.run_with(command_line, options);
    }
    TRY_ASSIGN(platform::TraceRecorder recorder, platform::TraceRecorder::start(*context_.tracer));
    auto preload = context_.env.find("LD_PRELOAD");
    options.trace_env =
        recorder.environment(preload != context_.env.end() ? preload->second : std::string());
    options.trace_fd = recorder.descriptor();
    TRY_ASSIGN(TaskResult result, inner_.run_with(command_line, options));
    if (result.cancelled) {
      return result;
    }
    auto found_shell = platform::find_program("sh", task_search_path());
    std::string shell = found_shell ? found_shell.value() : std::string("sh");
    auto report = recorder.collect();
    platform::TraceSummary summary;
    if (report) {
      summary = platform::read_trace_report(*report, platform::lexically_normal(shell));
    } else {
      summary.untraceable.push_back(shell);  // nothing is known of what it did
    }
    auto trace = std::make_shared<platform::TraceSummary>(std::move(summary));
    result.trace = trace;
    if (context_.audit == AuditMode::Off) {
      return result;
    }
    TRY_ASSIGN(AuditFindings findings,
               audit_trace(*trace, context_.root, task_, task_.audit_ignore));
    if (context_.audit == AuditMode::Strict && !findings.empty() && result.success) {
      // Failed, so that nothing of this run is stored.
      result.success = false;
      result.exit_code = 1;
    }
    findings_ = std::move(findings);
    return result;
  }

  CommandRunner& inner_;
  std::optional<std::chrono::milliseconds> timeout_;
  OutputSink on_output_;
  bool one_stream_;
  bool daemon_;
  std::vector<std::pair<std::string, std::string>> trace_context_;
  const WorkerContext& context_;
  const TaskConfig& task_;
  std::optional<AuditFindings> findings_;

  // The trace context goes to the command alone, after the cache key was
  // taken: it differs in every run. A task whose own `env` sets one of the
  // variables keeps its value.
  CommandPlace traced(CommandPlace place) const {
    for (const auto& variable : trace_context_) {
      const bool own = std::any_of(place.env.begin(), place.env.end(),
                                   [&](const auto& set) { return set.first == variable.first; });
      if (!own) {
        place.env.push_back(variable);
      }
    }
    return place;
  }
};

// Holds the task's lock file while it is restored or run and stored (a hit
// takes none): another vortan process of the project running it at the same
// moment is waited for (with a line saying so; `waited`), and the lookup
// after that usually finds its result. A lock file that cannot be opened (a
// read-only project) does not stop the task.
std::optional<platform::FileLock> lock_task(WorkerContext& context, const std::string& name,
                                            bool& waited) {
  if (!context.lock_directory) {
    return std::nullopt;
  }
  auto lock = platform::FileLock::open(std::filesystem::path(*context.lock_directory) /
                                       (cache_file_stem(name) + ".lock"));
  if (!lock) {
    return std::nullopt;
  }
  if (!lock->try_lock()) {
    auto say = [&] {
      if (context.console == nullptr) {
        return;
      }
      Console& console = *context.console;
      console.out(console.paint("⏳", Style{.colour = Colour::Yellow}) + " " + display(name) +
                  " is running in another vortan process; waiting for it to finish...\n");
    };
    if (context.parallel) {
      context.progress.bar->suspend(say);
    } else {
      say();
    }
    waited = true;
    if (!lock->lock()) {
      return std::nullopt;
    }
  }
  return std::move(*lock);
}

// The span ids of one worker's tasks: seeded once from the kernel's random
// source, then drawn from a 64-bit mix (splitmix64) of a counter, so that a
// task's id costs no system call. Ids of one worker never repeat; those of
// different workers and runs no more often than 64 random bits would.
class SpanIds {
 public:
  SpanIds() {
    const std::string seed = platform::random_bytes(sizeof state_);
    std::memcpy(&state_, seed.data(), sizeof state_);
  }
  std::string next() {
    std::uint64_t mixed = 0;
    while (mixed == 0) {  // an all-zero span id is invalid
      mixed = state_ += 0x9E3779B97F4A7C15ULL;
      mixed = (mixed ^ (mixed >> 30U)) * 0xBF58476D1CE4E5B9ULL;
      mixed = (mixed ^ (mixed >> 27U)) * 0x94D049BB133111EBULL;
      mixed ^= mixed >> 31U;
    }
    std::string bytes(sizeof mixed, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(mixed >> (8U * (bytes.size() - 1 - i)));
    }
    return hex_id(bytes);
  }

 private:
  std::uint64_t state_ = 0;
};

void run_one(WorkerContext& context, RemoteConnection& remote, SpanIds& span_ids,
             const std::string& name, std::uint64_t worker) {
  const auto started = std::chrono::steady_clock::now();
  const std::string span_id = span_ids.next();
  if (context.on_started) {
    context.on_started(TaskStart{name, worker, started, span_id});
  }
  std::vector<std::pair<std::string, std::string>> trace_env;
  if (!context.trace.trace_id.empty()) {
    trace_env.emplace_back(
        "TRACEPARENT", format_traceparent(context.trace.trace_id, span_id, context.trace.flags));
    // A state inherited beside a parent that was not taken belongs to no
    // trace of this run: it is emptied.
    if (!context.trace.state.empty() || context.env.contains("TRACESTATE")) {
      trace_env.emplace_back("TRACESTATE", context.trace.state);
    }
  }
  TaskPhases phases;
  const TaskConfig& task = context.tasks.at(name);
  std::optional<platform::FileLock> lock;
  auto claim = [&context, &name, &lock] {
    bool waited = false;
    if (auto taken = lock_task(context, name, waited)) {
      lock.emplace(std::move(*taken));
    }
    return waited;
  };
  const std::vector<std::string>& extra_args = context.extra_args.for_task(name);
  std::string command_line = interpolate_command(task.cmd, extra_args, context.variables);
  const bool streamed = context.streamed.contains(name);
  const bool capture = context.capture && !streamed;
  const bool on_bar = context.parallel && !streamed;
  if (on_bar) {
    show_task_started(context.progress, name);
  }
  // Prefixed lines go out as they arrive, between redraws of the bar.
  std::optional<LivePrefixer> prefixer;
  OutputSink on_output;
  if (capture && context.output.mode == OutputMode::Prefixed && context.console != nullptr) {
    prefixer.emplace(*context.console, line_prefix(*context.console, name, context.prefix_width),
                     [&context](const std::function<void()>& write) {
                       if (context.parallel) {
                         context.progress.bar->suspend(write);
                       } else {
                         write();
                       }
                     });
    on_output = [&prefixer](OutputStream stream, std::string_view bytes) {
      prefixer->feed(stream, bytes);
    };
  }
  std::optional<TaskResult> refused;
  if (context.before_start) {
    refused = context.before_start(name, capture);
  }
  // A grouped task's output is shown as one block, its two streams in the
  // order they were written, as a terminal or a CI log would have shown them.
  TaskCommandRunner runner(*context.runner, task.timeout, std::move(on_output),
                           context.output.mode == OutputMode::Grouped, task.daemon,
                           std::move(trace_env), context, task);
  Result<TaskResult> result =
      refused ? Result<TaskResult>(std::move(*refused))
              : execute_task(name, task, *context.fingerprints, extra_args, command_line, capture,
                             runner,
                             CacheContext{.env = &context.env,
                                          .remote = &remote,
                                          .notices = &context.cache_notices,
                                          .dependencies = context.dependencies.take(name),
                                          .force = context.force,
                                          .reasons = context.reasons,
                                          .place = command_place(task, context.variables),
                                          .replay = context.output.mode == OutputMode::Grouped ||
                                                    context.output.mode == OutputMode::Prefixed,
                                          .hit_keys = context.hit_keys,
                                          .python_env = nullptr,
                                          .phases = &phases,
                                          .claim = claim});
  lock.reset();
  if (prefixer) {
    prefixer->finish();
  }
  if (on_bar) {
    show_task_finished(context.progress, name);
  }
  // A result that stops the run stops the queue at once: the coordinator,
  // which decides the same when it reads the completion, would otherwise
  // find that this worker had already started the next task.
  const bool stops_run = !result || result->cancelled ||
                         (!result->success && !task.ignore_errors && !context.keep_going);
  if (stops_run) {
    context.queue.stop();
  }
  context.queue.done();
  context.completions.send(Completion{name, std::move(result), remote.take_warning(),
                                      context.cache_notices.take(), std::move(command_line), worker,
                                      started, std::chrono::steady_clock::now(), span_id,
                                      std::move(phases), runner.take_findings()});
}

void worker_loop(WorkerContext& context, std::uint64_t worker) {
  // This worker's own connection, opened when a task first needs it.
  RemoteConnection remote(context.remote);
  SpanIds span_ids;
  while (auto name = context.queue.take()) {
    run_one(context, remote, span_ids, *name, worker);
  }
}

}  // namespace

void WorkQueue::push(std::string name) {
  {
    std::lock_guard lock(mutex_);
    auto it = ranks_.find(name);
    const std::size_t rank = it != ranks_.end() ? it->second : SIZE_MAX;
    heap_.push_back(Ready{rank, arrivals_++, std::move(name)});
    std::push_heap(heap_.begin(), heap_.end(), later);
    takeable_.store(true);
  }
  if (spinning_.load() == 0) {
    ready_.notify_one();
  }
}

namespace {

// How long a worker that finds nothing ready looks again before it sleeps.
// The next step of a chain of cached tasks is queued a few microseconds
// after the last one ended; waking a sleeping thread costs more than that,
// on both sides.
constexpr std::chrono::microseconds k_spin_before_sleep{200};

}  // namespace

std::optional<std::string> WorkQueue::take() {
  // One worker at a time looks: on a chain the others would only take the
  // processor from the one that runs the next step. Counted before looking
  // and uncounted before the predicate below is checked under the lock, so a
  // push that left the sleepers alone is always seen by this worker.
  // The coordinator and this worker take a processor each besides the
  // busy workers.
  int nobody = 0;
  if (!takeable_.load() && static_cast<unsigned>(busy_.load()) + 2 <= processors_.load() &&
      spinning_.compare_exchange_strong(nobody, 1)) {
    const auto until = std::chrono::steady_clock::now() + k_spin_before_sleep;
    while (!takeable_.load() && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    spinning_.fetch_sub(1);
  }
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return stopped_ || !heap_.empty(); });
  if (stopped_) {
    return std::nullopt;
  }
  std::pop_heap(heap_.begin(), heap_.end(), later);
  std::string name = std::move(heap_.back().name);
  heap_.pop_back();
  const bool more = !heap_.empty();
  takeable_.store(more);
  busy_.fetch_add(1);
  lock.unlock();
  // Pushes made while a worker was looking woke nobody: the next ready name
  // wakes the next worker.
  if (more) {
    ready_.notify_one();
  }
  return name;
}

std::size_t WorkQueue::clear() {
  std::lock_guard lock(mutex_);
  takeable_.store(stopped_);
  return std::exchange(heap_, {}).size();
}

void WorkQueue::set_ranks(std::unordered_map<std::string, std::size_t> ranks) {
  std::lock_guard lock(mutex_);
  ranks_ = std::move(ranks);
}

void WorkQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    takeable_.store(true);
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
  if (context->fingerprints != nullptr) {
    context->fingerprints->set_workers(count);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    // Counted before the thread exists so that a caller waiting for the count
    // to drop never sees a worker that has not started yet as gone.
    g_live_workers.fetch_add(1);
    Status started = spawn([shared = context, worker = i + 1]() mutable {
      worker_loop(*shared, worker);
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
