#include "runner/run_command.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/guardian.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/tracer.h"
#include "runner/child_registry.h"

namespace vortan {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait between two looks at the registry. The child's end
// usually wakes the executor long before that (see `exit_fd`); without a
// process descriptor it is the granularity at which an end is noticed.
constexpr std::chrono::milliseconds k_poll_interval{50};

// How long a command that died of SIGINT waits for our own SIGINT handler to
// run before its end is reported as an ordinary failure.
constexpr std::chrono::milliseconds k_interrupt_grace{200};

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::max(Clock::now() - start, Clock::duration::zero());
}

// How much one look at a pipe reads at most before the executor checks on
// the child again, and the piece in which it moves output along.
constexpr std::size_t k_read_piece = std::size_t{1} << 20;
constexpr int k_pieces_per_look = 16;

// The executor's own ends of the child's output pipes and what came through,
// and the descriptor that signals the child's end. Only the executor's
// thread uses them, and closes them.
struct Capture {
  platform::UniqueFd stdout_fd;
  platform::UniqueFd stderr_fd;
  platform::UniqueFd exit_fd;  // empty where the kernel offers no process descriptor
  CapturedOutput out;
  CapturedOutput err;
  // The first failure to keep output; the pipes are still drained after it,
  // so the command never blocks on them.
  std::optional<Error> failure;
  std::string piece;
  std::vector<OutputChunk> order;
  OutputSink on_output;

  void read_available() {
    read_pipe(stdout_fd, out, OutputStream::Stdout);
    read_pipe(stderr_fd, err, OutputStream::Stderr);
  }
  void read_pipe(platform::UniqueFd& fd, CapturedOutput& sink, OutputStream stream) {
    for (int i = 0; fd.valid() && i < k_pieces_per_look; ++i) {
      piece.clear();
      bool open = platform::read_available(fd.get(), piece, k_read_piece);
      if (!piece.empty() && on_output) {
        on_output(stream, piece);
      }
      if (!failure && !piece.empty()) {
        add_chunk(order, stream, piece.size());
        Status kept = sink.append(piece);
        if (!kept) {
          failure = std::move(kept).error();
        }
      }
      if (!open) {
        fd.reset();
      } else if (piece.size() < k_read_piece) {
        return;
      }
    }
  }
  void close() {
    stdout_fd.reset();
    stderr_fd.reset();
    exit_fd.reset();
  }
};

// Waits until the child ends or one poll interval has passed, draining the
// pipes as output arrives so that a chatty command never blocks on a full
// pipe.
void wait_interval(Capture& capture) {
  auto until = Clock::now() + k_poll_interval;
  for (auto left = until - Clock::now(); left > Clock::duration::zero();
       left = until - Clock::now()) {
    platform::wait_readable(
        {capture.stdout_fd.get(), capture.stderr_fd.get(), capture.exit_fd.get()}, left);
    capture.read_available();
    if (platform::has_ended(capture.exit_fd.get())) {
      return;
    }
  }
}

TaskResult interrupted_result(Clock::time_point start) {
  TaskResult result;
  result.duration = since(start);
  result.exit_code = 130;
  result.success = false;
  return result;
}

// Milliseconds; read by every command's executor and the interrupt thread.
std::atomic<std::int64_t> g_stop_grace_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(k_stop_grace).count()};

}  // namespace

std::chrono::milliseconds stop_grace() { return std::chrono::milliseconds(g_stop_grace_ms.load()); }

void set_stop_grace(std::chrono::milliseconds grace) { g_stop_grace_ms.store(grace.count()); }

std::optional<std::string> virtual_env_bin() {
  for (const char* dir : {".venv/bin", "venv/bin"}) {
    if (platform::path_exists(dir)) {
      // Absolute, so that a command that changes directory keeps it.
      auto absolute = platform::absolute_path(dir);
      return absolute ? absolute->string() : std::string(dir);
    }
  }
  return std::nullopt;
}

std::string task_search_path() {
  const char* runner_path = std::getenv("PATH");
  return child_path(virtual_env_bin(), runner_path != nullptr ? runner_path : "");
}

std::string child_path(const std::optional<std::string>& venv_bin, std::string_view runner_path) {
  if (!venv_bin) {
    return std::string(runner_path);
  }
  return *venv_bin + ":" + std::string(runner_path);
}

std::vector<std::string> with_variables(
    std::vector<std::string> entries,
    const std::vector<std::pair<std::string, std::string>>& variables) {
  for (const auto& [name, value] : variables) {
    std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

bool is_accepted(std::int32_t exit_code, const std::vector<std::int32_t>& accepted_exit_codes) {
  return exit_code == 0 || std::find(accepted_exit_codes.begin(), accepted_exit_codes.end(),
                                     exit_code) != accepted_exit_codes.end();
}

void ShellRunner::cancel_running() { ChildRegistry::process_registry().cancel_all(); }

void ShellRunner::resume() { ChildRegistry::process_registry().resume(); }

namespace {

// How long a stopped command's group may take to go after SIGKILL before its
// executor reports it anyway (a process stuck in the kernel cannot be waited
// for forever).
constexpr std::chrono::seconds k_kill_wait{2};

TaskResult stopped_result(Clock::time_point start, StopReason reason) {
  TaskResult result;
  result.duration = since(start);
  result.success = false;
  if (reason == StopReason::TimedOut) {
    result.timed_out = true;
    result.exit_code = k_timed_out_exit_code;
  } else {
    result.cancelled = true;
    result.exit_code = 128 + 15;
  }
  return result;
}

// Waits up to `span` while draining the pipes, without looking at the
// child's end (which has been seen already).
void wait_draining(Capture& output, std::chrono::milliseconds span) {
  auto until = Clock::now() + span;
  for (auto left = until - Clock::now(); left > Clock::duration::zero();
       left = until - Clock::now()) {
    platform::wait_readable({output.stdout_fd.get(), output.stderr_fd.get()}, left);
    output.read_available();
  }
}

// The longest pause between two looks at what a command left behind; the
// first looks come quickly, as most leftovers go at the first signal.
constexpr std::chrono::milliseconds k_first_look{5};
constexpr std::chrono::milliseconds k_longest_look{200};

// After a command's shell has ended: asks what is left in its group, and
// every adopted orphan no running command or daemon owns, to stop (SIGTERM,
// once each), kills them once `kill_at` has passed, and waits, sleeping
// between looks, until they are all gone (or a while after SIGKILL). The
// pipes are drained all along so that nobody blocks on them.
void stop_leftovers(ChildRegistry& registry, pid_t group, Capture& output,
                    Clock::time_point kill_at) {
  const pid_t own_group = platform::own_process_group();
  std::vector<pid_t> asked;  // groups as negative numbers
  auto give_up = kill_at + k_kill_wait;
  auto pause = k_first_look;
  while (true) {
    std::optional<std::vector<Orphan>> orphans = registry.orphans_to_stop();
    // Another worker starting its command makes the look inconclusive for
    // the moment it takes: the look is taken again as soon as that spawn is
    // registered, not after a pause.
    if (!orphans && registry.wait_for_spawns(k_first_look)) {
      orphans = registry.orphans_to_stop();
    }
    bool group_left = platform::group_alive(group);
    if (!group_left && orphans && orphans->empty()) {
      return;
    }
    auto now = Clock::now();
    if (now >= give_up) {
      return;
    }
    auto signal = now >= kill_at ? platform::StopSignal::Kill : platform::StopSignal::Terminate;
    auto send = [&](pid_t target, bool whole_group) {
      pid_t key = whole_group ? -target : target;
      if (signal == platform::StopSignal::Terminate &&
          std::find(asked.begin(), asked.end(), key) != asked.end()) {
        return;
      }
      asked.push_back(key);
      platform::send_stop_signal(target, whole_group, signal);
    };
    if (group_left) {
      send(group, true);
    }
    for (const Orphan& orphan : orphans.value_or(std::vector<Orphan>{})) {
      // An orphan that leads a group of its own (`setsid`) takes what it
      // started with it.
      send(orphan.pid, orphan.group == orphan.pid && orphan.group != own_group);
    }
    wait_draining(output, pause);
    pause = std::min(pause * 2, k_longest_look);
  }
}

// The processes a daemon's command left running: the adopted ones marked as
// its own.
std::vector<std::int64_t> left_by_daemon(const std::string& marker) {
  std::vector<std::int64_t> left;
  for (const platform::ChildProcess& child : platform::children_of_this_process()) {
    if (!child.ended && platform::started_environment_value(child.pid, k_task_marker) == marker) {
      left.push_back(child.pid);
    }
  }
  return left;
}

// The registry's copies of the executor's pipes; the OS error when one
// cannot be made.
Result<ChildPipes> registry_pipes(const Capture& output) {
  ChildPipes pipes;
  for (auto [from, to] : {std::pair{&output.stdout_fd, &pipes.stdout_fd},
                          std::pair{&output.stderr_fd, &pipes.stderr_fd}}) {
    if (from->valid()) {
      TRY_ASSIGN(*to, platform::duplicate_fd(from->get()));
    }
  }
  return pipes;
}

// A number, and with the runner's process id a marker, that no other
// command of this or another runner carries.
std::uint64_t new_task_number() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

std::string task_marker(std::uint64_t number) {
  return std::to_string(platform::own_pid()) + "-" + std::to_string(number);
}

Result<TaskResult> run_command_unguarded(const std::string& command_line,
                                         const CommandOptions& command) {
  auto start = Clock::now();
  std::string path = task_search_path();
  const bool capture = command.capture;

  const std::uint64_t number = new_task_number();
  std::string marker = task_marker(number);
  std::vector<std::string> environment =
      with_variables(platform::environment_with("PATH", path), command.place.env);
  environment = with_variables(std::move(environment), {{k_task_marker, marker}});
  // The tracer's variables come last, so that nothing the task sets undoes
  // them.
  environment = with_variables(std::move(environment), command.trace_env);
  platform::SpawnOptions options{
      .program = "sh",
      .args = {"-c", command_line},
      .environment = std::move(environment),
      .search_path = path,
      .output = !capture             ? platform::ChildOutput::Inherit
                : command.one_stream ? platform::ChildOutput::CaptureOneStream
                                     : platform::ChildOutput::Capture,
      .directory = command.place.directory,
      // Every command leads a group of its own, so that a signal sent to
      // the group reaches everything it starts. A command writing to the
      // terminal the runner holds takes the terminal's foreground while it
      // runs, so that it reads the keyboard and its keys (Ctrl-C) reach it.
      .own_process_group = true,
      .foreground_terminal = capture ? -1 : platform::foreground_terminal(),
      .die_with_parent = true,
      .passed_fd = command.trace_fd,
      .passed_as = command.trace_fd >= 0 ? platform::k_trace_descriptor : -1,
  };
  ChildRegistry& registry = ChildRegistry::process_registry();
  // The run stopped while this task was being prepared: do not start it.
  if (registry.cancelling()) {
    return stopped_result(start, StopReason::Cancelled);
  }
  // Counted as in flight from before the spawn until the child is
  // registered: an interrupt arriving in between waits for it and kills it.
  if (!registry.begin_spawn()) {
    platform::park_if_interrupted();
    return interrupted_result(start);
  }
  // Listed by its marker before it starts: should the runner be killed the
  // moment after, the guardian still finds everything the command started.
  platform::guard_command(0, number);
  auto spawned = platform::spawn(options);
  if (!spawned) {
    platform::release_command(0, number);
    registry.finish_spawn(std::nullopt);
    Error cause = std::move(spawned).error();
    std::string message = "Failed to spawn command: " + cause.message;
    return wrap(std::move(cause), std::move(message));
  }
  const pid_t child = spawned->pid;
  auto pid = static_cast<std::uint32_t>(child);
  Capture output;
  output.on_output = command.on_output;
  output.stdout_fd = std::move(spawned->stdout_fd);
  output.stderr_fd = std::move(spawned->stderr_fd);
  // Opened before the child is registered: until then nobody else can reap
  // it, so the pid still names this child (a zombie at worst). Without one
  // the executor notices the end by polling.
  auto exit_fd = platform::open_process_handle(child);
  if (exit_fd) {
    output.exit_fd = std::move(*exit_fd);
  }
  // Should the runner be killed outright, the guardian stops the command's
  // whole group too.
  platform::guard_command(child, number);

  // The registry gets its own copies of the pipes: the interrupt handler may
  // close them at any moment, and a descriptor number closed under a reader
  // could be reused by an unrelated file.
  auto pipes = registry_pipes(output);
  if (!pipes) {
    // Still a spawn in flight, which no other thread reaps or signals: the
    // child is killed and reaped here.
    platform::send_stop_signal(child, options.own_process_group, platform::StopSignal::Kill);
    (void)platform::wait_for_end(child);
    platform::release_command(child, number);
    registry.finish_spawn(std::nullopt);
    Error cause = std::move(pipes).error();
    std::string message = "Failed to spawn command: " + cause.message;
    return wrap(std::move(cause), std::move(message));
  }

  ChildHandle handle;
  handle.pid = pid;
  handle.marker = marker;
  handle.daemon = command.daemon;
  handle.terminal_fd = options.foreground_terminal;
  handle.own_group = options.own_process_group;

  // Registered even when an interrupt has come meanwhile: the interrupt
  // thread kills it then, and this executor finds it gone.
  registry.finish_spawn(RegisteredChild{.handle = handle, .pipes = std::move(*pipes)});

  std::optional<Clock::time_point> time_limit;
  const std::chrono::nanoseconds stopped_before = platform::time_stopped();
  if (command.timeout) {
    time_limit = start + *command.timeout;
  }
  // When a command asked to stop gets SIGKILL.
  std::optional<Clock::time_point> kill_at;
  while (true) {
    wait_interval(output);
    // Time the whole run spent stopped (Ctrl-Z) does not count. Every thread
    // wakes at once on resume, this one perhaps before the stop's length is
    // added up: while a stop is still being handled, no limit is judged.
    if (time_limit && !platform::job_stop_in_progress() &&
        Clock::now() >= *time_limit + (platform::time_stopped() - stopped_before)) {
      registry.request_stop(pid, StopReason::TimedOut);
      time_limit.reset();
    }
    auto polled = registry.poll(pid);
    if (!polled) {
      output.close();
      return std::move(polled).error();
    }
    if (polled->handle.stop && !kill_at) {
      kill_at = Clock::now() + stop_grace();
    }
    if (polled->state == ChildPoll::State::Stopped) {
      // A Ctrl-Z typed while the command held the terminal reached only its
      // group: the runner stops the rest of the run and itself as if it had
      // been typed at the runner, and gives the terminal back on resume.
      // A stop the runner made itself, or one aimed at a command without
      // the terminal, changes nothing.
      if (handle.terminal_fd >= 0 && !platform::job_stop_in_progress()) {
        platform::request_job_stop();
      }
      continue;
    }
    if (polled->state == ChildPoll::State::Running) {
      if (kill_at && Clock::now() >= *kill_at) {
        // Again at each look until it is gone: a signal is cheap, and a
        // process forked meanwhile into the group gets it too.
        platform::send_stop_signal(static_cast<pid_t>(pid), handle.own_group,
                                   platform::StopSignal::Kill);
      }
      continue;
    }
    // The runner takes the terminal back as soon as the command's shell is
    // gone, before anything is printed.
    if (handle.terminal_fd >= 0 &&
        platform::terminal_foreground_group(handle.terminal_fd) == static_cast<pid_t>(pid)) {
      platform::set_terminal_foreground(handle.terminal_fd, platform::own_process_group());
    }
    // After Ctrl-C the interrupt thread kills the commands and ends the
    // process; a result handed over now (the command may have died of the
    // same SIGINT) would let the scheduler stop the run as after a failure
    // and end the process first, leaving the other commands running and
    // printing no shutdown messages. A command that died of SIGINT gives the
    // signal a moment to reach its handler. A Ctrl-C typed while a command
    // held the terminal reached only its group: the runner follows it as if
    // it had been typed at the runner.
    if (polled->state == ChildPoll::State::Exited && polled->handle.wait_status &&
        platform::ended_by_interrupt(*polled->handle.wait_status)) {
      if (handle.terminal_fd >= 0) {
        platform::interrupt_self();
      }
      platform::park_if_interrupted_within(k_interrupt_grace);
    }
    platform::park_if_interrupted();
    if (polled->state == ChildPoll::State::Gone) {
      output.close();
      return interrupted_result(start);
    }
    std::vector<std::int64_t> left_running;
    if (command.daemon) {
      left_running = left_by_daemon(marker);
    } else {
      stop_leftovers(registry, static_cast<pid_t>(pid), output,
                     kill_at ? *kill_at : Clock::now() + stop_grace());
    }
    platform::release_command(static_cast<pid_t>(pid), number);
    if (polled->handle.stop) {
      output.read_available();
      output.close();
      TaskResult result = stopped_result(start, *polled->handle.stop);
      result.captured_stdout = std::move(output.out);
      result.captured_stderr = std::move(output.err);
      result.output_order = std::move(output.order);
      return result;
    }
    // What the command wrote is in the pipes by now; a background process it
    // left behind (a daemon's) may keep them open indefinitely, so take what
    // is there and do not wait for end-of-file.
    output.read_available();
    output.close();

    int status = *polled->handle.wait_status;
    TaskResult result;
    result.captured_stdout = std::move(output.out);
    result.captured_stderr = std::move(output.err);
    result.output_order = std::move(output.order);
    // Output that could not be kept costs the output, not the task's
    // outcome: the reader is told what was lost and why.
    if (output.failure) {
      result.output_lost = output.failure->message;
    }
    result.exit_code = platform::exit_code_of(status);
    // A command ended by a signal carries the shell's 128 + signal code, which
    // must not be mistaken for an accepted exit status.
    result.success = !platform::ended_by_signal(status) &&
                     is_accepted(result.exit_code, command.accepted_exit_codes);
    result.duration = since(start);
    result.cached = false;
    result.left_running = std::move(left_running);
    return result;
  }
}

}  // namespace

Result<TaskResult> run_command(const std::string& command_line, const CommandOptions& options) {
  // Runs on worker threads, where an exception would end the process: memory
  // running out becomes an error the run reports.
  try {
    return run_command_unguarded(command_line, options);
  } catch (const std::bad_alloc&) {
    return make_error("Out of memory while running a command");
  }
}

}  // namespace vortan
