#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

// Pointers to `texts` followed by a null pointer, as exec and posix_spawn want
// argument and environment lists; valid while `texts` is unchanged.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

// Where a child's standard output and standard error go. Standard input is
// always inherited.
enum class ChildOutput {
  Inherit,  // the runner's own streams
  Capture,  // two pipes, read ends returned in `SpawnedChild`
  // One pipe for both streams, its read end returned as `stdout_fd`: the
  // bytes keep the order in which the child wrote them to either.
  CaptureOneStream,
  Discard,  // /dev/null
};

struct SpawnOptions {
  // A path (anything containing "/") or a bare name looked up along
  // `search_path`.
  std::string program;
  // argv[1..]; argv[0] is `program` as given.
  std::vector<std::string> args;
  // The child's whole environment as "NAME=value" entries.
  std::vector<std::string> environment;
  // The PATH value along which a bare `program` is found; an empty element
  // means the current directory.
  std::string search_path;
  ChildOutput output = ChildOutput::Inherit;
  // The child's working directory; empty: the caller's. A directory that
  // cannot be entered fails the spawn with its OS error.
  std::string directory = {};
  // Starts the child as the leader of a process group of its own, so that a
  // signal sent to the group reaches everything it starts (a shell's
  // background jobs, a server's workers) and none of the terminal's keys do.
  bool own_process_group = false;
  // With `own_process_group`: the descriptor of a terminal whose foreground
  // the new group takes before the program starts (so that it reads the
  // keyboard and gets the terminal's keys); -1: none. Borrowed: the caller
  // keeps it open until `spawn` returns.
  int foreground_terminal = -1;
  // The child is killed (SIGKILL) when the thread that started it ends,
  // the whole runner with it: a `kill -9` or a crash of the runner leaves no
  // task command behind. Linux only; ignored elsewhere.
  bool die_with_parent = false;
  // A descriptor of the runner's handed to the child as `passed_as` (a
  // traced command's report file); none when `passed_fd` is -1. Borrowed,
  // as `foreground_terminal`.
  int passed_fd = -1;
  int passed_as = -1;
};

// A started child. The read ends are non-blocking and close-on-exec, and
// empty when output is not captured.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// The first executable regular file named `name` in the directories of
// `search_path` (colon-separated; an empty element is the current directory).
// A `name` containing "/" is returned as it is. Fails with ENOENT when nothing
// is found, or EACCES when only non-executable candidates exist.
Result<std::string> find_program(std::string_view name, std::string_view search_path);

// Whether `name` is a program as `which` decides: a `name` holding "/" must
// itself be an executable regular file, any other must be one in a directory
// of `search_path` (an empty element is the current directory). Symbolic
// links are followed. Any thread.
bool program_exists(std::string_view name, std::string_view search_path);

// Starts a child with the dispositions the process inherited (every signal
// the runner handles back to its default, ignored signals kept ignored), an
// empty signal mask, and every descriptor that is not close-on-exec. Fails
// with the OS error (message: its description) when the program cannot be
// found or started, or its directory cannot be entered.
Result<SpawnedChild> spawn(const SpawnOptions& options);

// The raw wait status of `pid` if it has ended (and reaps it), nullopt while
// it still runs; the OS error when the wait itself fails. With
// `report_stops`, a child stopped by a signal gives its stop status too (see
// `is_stop_status`) and stays unreaped.
Result<std::optional<int>> try_wait(pid_t pid, bool report_stops = false);

// True for a wait status that tells of a stop, not of an end.
bool is_stop_status(int wait_status);

// Blocks until the child `pid` ends and reaps it: its raw wait status, or
// the OS error of the wait.
Result<int> wait_for_end(pid_t pid);

// Makes this process the reaper of the orphans of its descendants: a process
// whose parent ends (a shell's background job, a double fork, `setsid`) is
// re-parented here rather than to init, so that it can be found and stopped.
// True where the system offers it (Linux); elsewhere nothing happens and
// orphans go to init. Call once at start.
bool adopt_orphans();

// A child of this process as the process table shows it.
struct ChildProcess {
  pid_t pid = -1;
  pid_t group = -1;
  bool ended = false;  // a zombie, waiting to be reaped
};

// The current children of this process, from /proc (the guardian of
// platform/guardian.h left out); empty where /proc cannot be read. Any
// thread.
std::vector<ChildProcess> children_of_this_process();

// The value of `name` in the environment that `pid` was started with
// (/proc/<pid>/environ); nullopt when it is absent or cannot be read.
std::optional<std::string> started_environment_value(pid_t pid, std::string_view name);

// This process's id and its process group.
pid_t own_pid();
pid_t own_process_group();

// Raises the soft limit on open descriptors to the hard limit, so a run with
// many workers (each holding pipes) is not stopped by a low default. Call
// once at start.
void raise_descriptor_limit();

// The soft limit on open descriptors, if known.
std::optional<std::uint64_t> descriptor_limit();

// The number of processors configured on this machine, at least 1.
unsigned configured_processors();

// Sends SIGKILL to that one process; failures (already gone) are ignored.
void kill_process(pid_t pid);

// The signals the runner sends to its children (Pause: SIGSTOP, which no
// process can catch or ignore).
enum class StopSignal { Interrupt, Terminate, Hangup, Kill, Pause, Continue };

// Sends `signal` to the process group led by `pid` when `whole_group`, else to
// `pid` alone; failures (already gone) are ignored. Any thread.
void send_stop_signal(pid_t pid, bool whole_group, StopSignal signal);

// Whether any process (a zombie included) is left in the process group
// `group`. Any thread.
bool group_alive(pid_t group);

// Whether the process `pid` exists (a zombie included). Any thread.
bool process_alive(pid_t pid);

// The shell's view of a wait status: the exit status, or 128 + the signal
// number for a process ended by a signal.
int exit_code_of(int wait_status);
// True when the process was ended by a signal.
bool ended_by_signal(int wait_status);

// The process environment as "NAME=value" entries, with `name` set to
// `value` (replacing every existing entry of that name).
std::vector<std::string> environment_with(std::string_view name, std::string_view value);

// Reads what can be read now from the non-blocking `fd` into `sink`, without
// waiting, and at most `limit` bytes. Returns false once the pipe is at
// end-of-file or broken (the caller should close it), true while more may
// come.
bool read_available(int fd, std::string& sink,
                    std::size_t limit = std::numeric_limits<std::size_t>::max());

// Waits up to `timeout` for any of `fds` (negative entries are skipped) to
// become readable; returns early on readiness or a signal.
void wait_readable(const std::vector<int>& fds, std::chrono::nanoseconds timeout);

// A descriptor that becomes readable when `pid` (a child not yet reaped) ends,
// so that its end can be waited for with `wait_readable` beside its pipes.
// Close-on-exec. The OS error where the kernel offers no such descriptor
// (before Linux 5.3, or another system); callers then fall back to polling.
Result<UniqueFd> open_process_handle(pid_t pid);

// Whether the child behind `handle` (from `open_process_handle`) has ended;
// never waits. False for -1.
bool has_ended(int handle);

// A close-on-exec duplicate of `fd`, which stays open as it was. The OS
// error when none can be made: EBADF for a descriptor that is not open (-1
// included), EMFILE at the descriptor limit.
Result<UniqueFd> duplicate_fd(int fd);

}  // namespace vortan::platform
