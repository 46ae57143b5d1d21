#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vortan::platform {

// What stops the task commands when the runner itself is killed (`kill -9`,
// a crash), which no handler of the runner sees: a small watcher process,
// started on first use, that holds one end of a socket pair only the runner
// writes to. When the runner ends by any means the socket closes, and the
// watcher kills (SIGKILL) every process group still listed and every process
// whose started environment carries a listed task's marker
// ("VORTAN_TASK_ID=<runner pid>-<number>": its orphans that left the group),
// then ends. It ignores the terminal's keys and the end signals. Linux only;
// elsewhere these do nothing.

// Lists the command marked `<runner pid>-<number>` with its process group
// `group`: 0 before it has started (only its marker is known then), its
// group again once it has one. Any thread.
void guard_command(pid_t group, std::uint64_t number);

// Takes the command `number` off the list once it and what it left have
// been dealt with (or a daemon's service is to stay). Any thread.
void release_command(pid_t group, std::uint64_t number);

// The watcher's process id; -1 before it has started. Any thread.
pid_t guardian_pid();

}  // namespace vortan::platform
