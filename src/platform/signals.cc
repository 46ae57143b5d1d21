#include "platform/signals.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace vortan::platform {

namespace {

sem_t wake_up;
std::atomic<bool> received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set inside a signal handler");

// Only async-signal-safe work here: everything else happens on the thread.
void post_wake_up(int) {
  int saved = errno;
  received.store(true);
  ::sem_post(&wake_up);
  errno = saved;
}

void wait_for_signals(void (*on_signal)()) {
  while (true) {
    if (::sem_wait(&wake_up) != 0) {
      continue;  // EINTR: some other signal's handler ran on this thread
    }
    on_signal();
  }
}

}  // namespace

Status run_on_sigint(void (*on_signal)()) {
  if (::sem_init(&wake_up, 0, 0) != 0) {
    return os_error(errno);
  }
  try {
    std::thread(wait_for_signals, on_signal).detach();
  } catch (const std::system_error& error) {
    return make_error(error.what());
  }
  struct sigaction action {};
  action.sa_handler = post_wake_up;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    return os_error(errno);
  }
  return ok();
}

bool sigint_received() { return received.load(); }

namespace {

// Received by the handler, or generated for the process and not yet taken
// by whichever thread will run the handler (which, on a loaded machine, may
// be scheduled long after a worker has seen a child die of the same signal).
bool sigint_arriving() {
  if (sigint_received()) {
    return true;
  }
  sigset_t pending;
  return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGINT) == 1;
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

void restore_child_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace vortan::platform
