/*
 * Drives a program through a pseudo-terminal from a single thread. `start` forks the child and
 * keeps the master side; output is collected only while one of the wait methods runs, each of
 * which loops over `read_some`. That method feeds the same bytes to `output_` and `screen_`, so
 * the raw and the rendered view stay in step. `reap` is the one place that collects the exit
 * status, and `exited_` guards against waiting for or signalling the pid after that.
 */
#include "testing/pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/process.h"
#include "testing/run_program.h"

namespace vortan::testing {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::unique_ptr<PtyProcess> PtyProcess::start(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const PtyOptions& options) {
  // Entries from `options.env` are applied over this default, so a test can replace TERM as well.
  std::map<std::string, std::optional<std::string>> changes = {{"TERM", "xterm"}};
  for (const auto& [name, value] : options.env) {
    changes[name] = value;
  }
  // The argument and environment arrays are built before the fork. In a process with several
  // threads the child may inherit a locked allocator, so it should not allocate memory before
  // exec.
  std::vector<std::string> argv_texts = {program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = platform::exec_pointers(argv_texts);
  std::vector<std::string> env_texts = child_environment(changes);
  std::vector<char*> envp = platform::exec_pointers(env_texts);

  winsize size{};
  size.ws_row = options.rows;
  size.ws_col = options.columns;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    return nullptr;
  }
  if (pid == 0) {
    // forkpty made a new session: the child's process group is its pid.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // Blocked and ignored signals both survive exec; without these resets the program could start
    // deaf to Ctrl-C because of the test runner's own settings.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // Failures in the child cannot be returned from `start`: they appear as exit status 126 for
    // the directory and 127 for the exec. `_exit` skips the exit handlers and buffered output
    // copied from the test process.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execvpe(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The screen gets the same width as the terminal, so its line wrapping agrees with what the
  // program was told.
  return std::unique_ptr<PtyProcess>(new PtyProcess(pid, master, options.columns));
}

std::unique_ptr<PtyProcess> PtyProcess::start_vortan(const std::vector<std::string>& args,
                                                     const PtyOptions& options) {
  return start(vortan_binary(), args, options);
}

PtyProcess::PtyProcess(pid_t pid, int master, unsigned short columns)
    : pid_(pid), master_(master), screen_(columns) {}

PtyProcess::~PtyProcess() {
  // Task commands the program started may outlive it in its session.
  ::kill(-pid_, SIGKILL);
  // Blocking is fine after SIGKILL, which the program cannot catch or ignore; without this wait a
  // zombie would remain.
  reap(true);
  ::close(master_);
}

// Without `block` it only looks: `waitpid` gives 0 while the program runs and nothing changes. A
// program ended by SIGKILL (9) gets status 137, that is 128 + 9.
void PtyProcess::reap(bool block) {
  if (exited_) {
    return;
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

// The terminal may accept only part of the keys, so the rest is sent again. On an error the
// remaining keys are dropped silently.
void PtyProcess::write(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True means that more output may still come, not that something was read: a timeout or an
// interrupted call gives true as well.
bool PtyProcess::read_some(milliseconds wait) {
  if (closed_) {
    return false;
  }
  pollfd p{master_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready <= 0) {
    return true;
  }
  char buffer[8192];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) {
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    output_ += chunk;
    screen_.feed(chunk);
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  // Linux reports EIO once every holder of the terminal's other side is gone.
  closed_ = true;
  return false;
}

bool PtyProcess::wait_until(const std::function<bool()>& ready, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ready()) {
    // Each read waits at most 50 ms, so `ready` is asked regularly even when the program is
    // silent. On timeout or a closed terminal it is asked one last time.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !read_some(std::min(left, milliseconds(50)))) {
      return ready();
    }
  }
  return true;
}

// Searches the output from the very beginning, so text that appeared before the call matches at
// once.
bool PtyProcess::wait_for(std::string_view text, milliseconds timeout) {
  return wait_until([&] { return output_.find(text) != std::string::npos; }, timeout);
}

// Text that has since been erased or overwritten does not match here, while `wait_for` would still
// find it.
bool PtyProcess::wait_for_screen(std::string_view text, milliseconds timeout) {
  return wait_until([&] { return screen_.text().find(text) != std::string::npos; }, timeout);
}

std::optional<int> PtyProcess::wait_exit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Set once, when the exit is first noticed. Reading goes on before that too, since a program
  // blocked on a full terminal buffer could never end.
  std::optional<Clock::time_point> drain_until;
  while (true) {
    reap(false);
    auto now = Clock::now();
    if (exited_ && !drain_until) {
      // Output the program wrote just before it ended may still be in flight;
      // a command it left running may keep the terminal open, so stop soon.
      drain_until = now + milliseconds(300);
    }
    if (now >= deadline || (drain_until && now >= *drain_until)) {
      break;
    }
    // A closed terminal makes this return at once, so the pause below keeps the loop from spinning
    // until the exit is seen.
    if (!read_some(milliseconds(20))) {
      if (exited_) {
        break;
      }
      ::usleep(10000);  // the terminal is closed; the program is still ending
    }
  }
  if (!exited_) {
    ::kill(-pid_, SIGKILL);
    // Collects the killed program, so the destructor has no status left to wait for.
    reap(true);
    return std::nullopt;
  }
  return status_;
}

// Once reaped, the pid may be given to another process, so nothing is sent.
void PtyProcess::send_signal(int signal) {
  if (!exited_) {
    ::kill(pid_, signal);
  }
}

// The master side reports the settings shared with the program's side. If the query fails, the
// zeroed structure is returned.
termios PtyProcess::settings() const {
  termios settings{};
  ::tcgetattr(master_, &settings);
  return settings;
}

}  // namespace vortan::testing
