#pragma once

#include <chrono>

#include "base/error.h"

namespace vortan::platform {

// The signals that end the runner through its cleanup.
enum class EndSignal { None, Interrupt, Terminate, Hangup };

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread started after it) and starts two detached threads: one takes the
// signals (sigwaitinfo), notes each and posts a semaphore; the other waits on
// that and calls `on_signal` on each wake-up. Signals that arrive while
// `on_signal` runs are counted at once and queue further wake-ups. SIGTERM or
// SIGHUP ignored when the process started (`nohup`) stay ignored. Call once,
// from the main thread, before other threads start. Fails with the OS error,
// or when a thread cannot be started.
Status run_on_end_signals(void (*on_signal)());

// The first of those signals received, None before any. Any thread.
EndSignal first_end_signal();

// Whether the first of them came from the terminal (a Ctrl-C typed, a hang-up),
// which sent it to the whole foreground process group, rather than from
// kill(2) aimed at this process. Any thread.
bool first_signal_from_terminal();

// How many of those signals have been received. Any thread.
int end_signals_received();

// The exit status of a process ended by `signal`: 128 + its number.
int exit_status_for(EndSignal signal);

// Puts SIGCHLD back to its default disposition: a parent that ignored it
// would otherwise make the kernel reap our children before we can wait for
// them. Call once at start, before any child is spawned.
void restore_child_signal();

// True once a SIGINT, SIGTERM or SIGHUP has been taken by the thread started
// by `run_on_end_signals`. Any thread.
bool sigint_received();

// Once one of those signals has been received, or is pending for the process
// and about to be, never returns: the signal's thread is ending the process, and
// whatever the caller would do next (report a child that died of the same
// SIGINT as failed, for one) must not race it. Returns at once otherwise.
// Any thread.
void park_if_interrupted();

// `park_if_interrupted`, waiting up to `bound` for a SIGINT to show up
// first. For a child that died of SIGINT: the kernel makes a group's SIGINT
// pending for us before any member's death can be seen, but the thread that
// takes it may not have run the handler yet.
void park_if_interrupted_within(std::chrono::milliseconds bound);

// Sends SIGINT to this process alone, as a Ctrl-C typed at it would: for
// one that reached only a task holding the terminal. Any thread.
void interrupt_self();

// Job control. Installs handlers for the stop signals a process may catch
// (SIGTSTP: Ctrl-Z or `kill -TSTP`; SIGTTIN and SIGTTOU: a background read or
// write of the terminal) and for SIGCONT that do nothing but note the signal
// and post a semaphore, and starts a detached thread that calls
// `on_stop(signal)` for a stop and `on_continue()` for a SIGCONT, one at a
// time and in the order they came. `on_stop` is expected to stop the process
// (see `stop_self`). Call once, from the main thread, before other threads
// start. Fails with the OS error, or when the thread cannot be started.
Status run_on_job_signals(void (*on_stop)(int signal), void (*on_continue)());

// Asks the job-control thread to stop the run as a Ctrl-Z typed at the
// runner would: for a command holding the terminal, which got the key
// itself. Does nothing before `run_on_job_signals`. Any thread.
void request_job_stop();

// True from the moment the job-control thread starts stopping the run until
// it has resumed it: a command found stopped meanwhile was stopped by the
// runner. Any thread.
bool job_stop_in_progress();

// Stops this whole process as `signal`'s default action would and returns
// once it is continued. The signal is SIGSTOP unless the runner is a shell's
// job (a process group without a shell to continue it ignores SIGTSTP).
// Job-control thread only.
void stop_self(int signal);

// How long `stop_self` has kept this process stopped in all, on the
// monotonic clock: a time limit counts only the time the run was running.
// Any thread.
std::chrono::nanoseconds time_stopped();

// True when a wait status says the child ended by SIGINT, itself or as a
// shell reporting a command that did (status 130).
bool ended_by_interrupt(int wait_status);

}  // namespace vortan::platform
