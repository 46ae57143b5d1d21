#include "platform/signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

namespace vortan::platform {

namespace {

sem_t wake_up;
std::atomic<int> first_signal{0};
std::atomic<int> signal_count{0};
std::atomic<bool> from_terminal{false};

constexpr int k_end_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Takes each end signal as it arrives, notes it and wakes the thread that
// acts on it. It never runs anything else, so a signal that comes while
// `on_signal` runs (a second Ctrl-C) is counted at once.
void take_signals(sigset_t taken) {
  while (true) {
    siginfo_t info{};
#if defined(__APPLE__)
    // No sigwaitinfo there: sigwait tells the number alone, so a terminal's
    // signal cannot be told from kill(2)'s and counts as the latter.
    int number = 0;
    if (::sigwait(&taken, &number) != 0) {
      continue;
    }
    info.si_code = SI_USER;
#else
    int number = ::sigwaitinfo(&taken, &info);
    if (number < 0) {
      continue;  // EINTR: a signal outside the set was handled on this thread
    }
#endif
    int none = 0;
    if (first_signal.compare_exchange_strong(none, number)) {
      // The terminal driver sends its signals as the kernel; kill(2) as a user.
      from_terminal.store(info.si_code == SI_KERNEL);
    }
    signal_count.fetch_add(1);
    ::sem_post(&wake_up);
  }
}

void act_on_signals(void (*on_signal)()) {
  while (true) {
    if (::sem_wait(&wake_up) != 0) {
      continue;  // EINTR
    }
    on_signal();
  }
}

}  // namespace

// The end signals are blocked in every thread and taken synchronously by a
// thread of their own (sigwaitinfo), never by an asynchronous handler. A
// handler runs on whichever thread the kernel picks, and under
// ThreadSanitizer a handler for a signal that lands outside a blocking call is
// only queued, to run when that thread next passes an intercepted call: on a
// loaded machine a SIGTERM to the picker was noted by neither and the process
// sat in its prompt until it was killed. A blocked signal simply stays
// pending for the process until the taking thread accepts it.
Status run_on_end_signals(void (*on_signal)()) {
  if (::sem_init(&wake_up, 0, 0) != 0) {
    return os_error(errno);
  }
  sigset_t taken;
  sigemptyset(&taken);
  bool sigint_ignored = false;
  for (int number : k_end_signals) {
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) != 0) {
      return os_error(errno);
    }
    if (before.sa_handler == SIG_IGN) {
      if (number != SIGINT) {
        continue;  // started under nohup or alike: the caller wants it ignored
      }
      sigint_ignored = true;
    }
    sigaddset(&taken, number);
  }
  // Blocked before the threads start, so that they and every thread started
  // later inherit the mask; commands are spawned with an empty one.
  if (int failed = ::pthread_sigmask(SIG_BLOCK, &taken, nullptr); failed != 0) {
    return os_error(failed);
  }
  // Whether a blocked signal that is ignored is kept pending or discarded is
  // left to the system (Linux keeps it): a SIGINT ignored at start (a
  // background job of a script) is set back to its default so that it is
  // taken everywhere. Changed only now that it is blocked, so its default
  // action never strikes.
  if (sigint_ignored) {
    struct sigaction taken_instead {};
    taken_instead.sa_handler = SIG_DFL;
    sigemptyset(&taken_instead.sa_mask);
    if (::sigaction(SIGINT, &taken_instead, nullptr) != 0) {
      return os_error(errno);
    }
  }
  try {
    std::thread(act_on_signals, on_signal).detach();
    std::thread(take_signals, taken).detach();
  } catch (const std::system_error& error) {
    return make_error(error.what());
  }
  return ok();
}

EndSignal first_end_signal() {
  switch (first_signal.load()) {
    case SIGINT:
      return EndSignal::Interrupt;
    case SIGTERM:
      return EndSignal::Terminate;
    case SIGHUP:
      return EndSignal::Hangup;
    default:
      return EndSignal::None;
  }
}

bool first_signal_from_terminal() { return from_terminal.load(); }

int end_signals_received() { return signal_count.load(); }

int exit_status_for(EndSignal signal) {
  switch (signal) {
    case EndSignal::Terminate:
      return 128 + SIGTERM;
    case EndSignal::Hangup:
      return 128 + SIGHUP;
    default:
      return 128 + SIGINT;
  }
}

bool sigint_received() { return first_signal.load() != 0; }

namespace {

// Taken, or generated for the process and not yet taken by the signals'
// thread (which, on a loaded machine, may be scheduled long after a worker
// has seen a child die of the same signal).
bool sigint_arriving() {
  if (sigint_received()) {
    return true;
  }
  sigset_t pending;
  if (::sigpending(&pending) != 0) {
    return false;
  }
  for (int number : k_end_signals) {
    if (::sigismember(&pending, number) == 1) {
      return true;
    }
  }
  return false;
}

}  // namespace

void park_if_interrupted() {
  while (sigint_arriving()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void park_if_interrupted_within(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  do {
    park_if_interrupted();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
}

bool ended_by_interrupt(int wait_status) {
  return (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGINT) ||
         (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 128 + SIGINT);
}

namespace {

sem_t job_wake_up;
std::atomic<bool> job_signals_installed{false};
// The stop signal not yet acted on (0: none), and whether a SIGCONT came
// after it. A SIGCONT cancels a stop that has not been acted on yet: the
// runner must not stop itself with nobody left to continue it.
std::atomic<int> stop_pending{0};
std::atomic<bool> continue_pending{false};
std::atomic<bool> job_stop_running{false};
std::atomic<std::int64_t> stopped_total{0};  // nanoseconds

constexpr int k_stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void post_job_signal(int number) {
  int saved = errno;
  if (number == SIGCONT) {
    stop_pending.store(0);
    continue_pending.store(true);
  } else {
    stop_pending.store(number);
  }
  ::sem_post(&job_wake_up);
  errno = saved;
}

void wait_for_job_signals(void (*on_stop)(int), void (*on_continue)()) {
  while (true) {
    if (::sem_wait(&job_wake_up) != 0) {
      continue;
    }
    if (int number = stop_pending.exchange(0); number != 0) {
      job_stop_running.store(true);
      on_stop(number);
    }
    if (continue_pending.exchange(false)) {
      on_continue();
    }
    job_stop_running.store(false);
  }
}

}  // namespace

Status run_on_job_signals(void (*on_stop)(int signal), void (*on_continue)()) {
  if (::sem_init(&job_wake_up, 0, 0) != 0) {
    return os_error(errno);
  }
  try {
    std::thread(wait_for_job_signals, on_stop, on_continue).detach();
  } catch (const std::system_error& error) {
    return make_error(error.what());
  }
  struct sigaction action {};
  action.sa_handler = post_job_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : k_stop_signals) {
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
      continue;  // whoever started the runner wants it never stopped so
    }
    if (::sigaction(number, &action, nullptr) != 0) {
      return os_error(errno);
    }
  }
  if (::sigaction(SIGCONT, &action, nullptr) != 0) {
    return os_error(errno);
  }
  job_signals_installed.store(true);
  return ok();
}

void request_job_stop() {
  if (!job_signals_installed.load()) {
    return;
  }
  stop_pending.store(SIGTSTP);
  ::sem_post(&job_wake_up);
}

std::chrono::nanoseconds time_stopped() { return std::chrono::nanoseconds(stopped_total.load()); }

bool job_stop_in_progress() { return job_stop_running.load() || stop_pending.load() != 0; }

void stop_self(int signal) {
  // A stop signal's default action is dropped in a group no shell watches
  // over (an orphaned group: the runner leads its session, or was started
  // from another one); SIGSTOP always works. A shell's job has its parent in
  // the same session and another group.
  pid_t parent = ::getppid();
  bool shell_job = ::getsid(parent) == ::getsid(0) && ::getpgid(parent) != ::getpgrp();
  int number = signal != SIGSTOP && shell_job ? signal : SIGSTOP;
  struct sigaction fallback {};
  struct sigaction before {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(number, &fallback, &before);
  sigset_t one;
  sigset_t mask;
  sigemptyset(&one);
  sigaddset(&one, number);
  ::pthread_sigmask(SIG_UNBLOCK, &one, &mask);
  // Aimed at this thread, so that it is taken (and the whole process
  // stopped) before the call returns, and not by a thread that would find
  // the handler back in place.
  auto before_stop = std::chrono::steady_clock::now();
  ::pthread_kill(::pthread_self(), number);
  stopped_total.fetch_add((std::chrono::steady_clock::now() - before_stop).count());
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (number != SIGSTOP) {
    ::sigaction(number, &before, nullptr);
  }
}

void interrupt_self() { ::kill(::getpid(), SIGINT); }

void restore_child_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace vortan::platform
