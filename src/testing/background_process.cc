/*
 * Starts a program in a process group of its own, with its standard output and error on two pipes,
 * and lets a test watch, signal and await it. The constructor forks and then starts a thread that
 * moves bytes from the pipes into two strings. Those strings, the pipe descriptors and the
 * end-of-output flag are shared under one mutex, and the reader signals a condition variable after
 * each change, which the waiting methods sleep on. The exit status is kept once the program has
 * been reaped, and signalling and later waits depend on it.
 */
#include "testing/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>

#include "platform/process.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace vortan::testing {

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const RunOptions& options) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return;
  }
  platform::UniqueFd out_read(ends[0]);
  platform::UniqueFd out_write(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return;
  }
  platform::UniqueFd err_read(ends[0]);
  platform::UniqueFd err_write(ends[1]);
  // Argument and environment arrays are built before the fork: in the child of a threaded process
  // another thread's lock on the heap may stay held forever, so allocating there could hang.
  std::vector<std::string> argv_texts = {program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = platform::exec_pointers(argv_texts);
  std::vector<std::string> env_texts = child_environment(options.env);
  std::vector<char*> envp = platform::exec_pointers(env_texts);
  const std::string cwd = options.cwd.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The signal mask survives exec, so a signal blocked in the calling thread would stay blocked
    // in the program too.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_write.get(), 1);
    ::dup2(err_write.get(), 2);
    // A failed change of directory ends the child with 126 and a failed exec with 127; `wait_exit`
    // reports either like the program's own exit code.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execvpe(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent holds a write end, the reader can never see the end of that pipe.
  out_write.reset();
  err_write.reset();
  if (pid_ < 0) {
    return;
  }
  // Set on both sides of the fork, so the group exists before either goes on.
  ::setpgid(pid_, pid_);
  out_fd_ = std::move(out_read);
  err_fd_ = std::move(err_read);
  reader_ = std::thread([this] { read_output(); });
}

// The kill goes to the whole group, so it also reaches processes the program left behind. Only a
// program not yet reaped by `wait_exit` is waited for here. The reader must be joined before the
// members it uses are destroyed.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  stop_reading_ = true;
  if (reader_.joinable()) {
    reader_.join();
  }
}

void BackgroundProcess::read_output() {
  // Only this thread changes the descriptors, so it may poll its own copy.
  int fds[2];
  {
    std::lock_guard lock(mutex_);
    fds[0] = out_fd_.get();
    fds[1] = err_fd_.get();
  }
  while ((fds[0] >= 0 || fds[1] >= 0) && !stop_reading_) {
    pollfd polls[2];
    nfds_t count = 0;
    // With one pipe closed, the other moves to slot 0, so the stream is told by its descriptor
    // below and not by its slot.
    for (int fd : fds) {
      if (fd >= 0) {
        polls[count++] = {fd, POLLIN, 0};
      }
    }
    // The 50 ms limit bounds how long a quiet pipe can keep the reader from noticing
    // `stop_reading_`.
    if (::poll(polls, count, 50) <= 0) {
      continue;
    }
    for (nfds_t p = 0; p < count; ++p) {
      if (polls[p].revents == 0) {
        continue;
      }
      // Held across both the read and the append, so `wait_exit` never finds a pipe empty while
      // its last bytes are still missing from the strings.
      std::lock_guard lock(mutex_);
      char buffer[65536];
      // Readable or hung up: the read does not block.
      ssize_t n = ::read(polls[p].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      const bool is_out = polls[p].fd == out_fd_.get();
      if (n > 0) {
        (is_out ? out_ : err_).append(buffer, static_cast<size_t>(n));
      } else {
        (is_out ? out_fd_ : err_fd_).reset();
        // A closed descriptor's number can be reused by the next open, so it must leave the polled
        // set at once.
        for (int& fd : fds) {
          if (fd == polls[p].fd) {
            fd = -1;
          }
        }
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  out_fd_.reset();
  err_fd_.reset();
  output_ended_ = true;
  changed_.notify_all();
}

// Call with `mutex_` held, or the reader could close a descriptor between the lookup and the
// ioctl.
std::size_t BackgroundProcess::unread_bytes() const {
  std::size_t total = 0;
  for (int fd : {out_fd_.get(), err_fd_.get()}) {
    int pending = 0;
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
      total += static_cast<std::size_t>(pending);
    }
  }
  return total;
}

bool BackgroundProcess::output_complete() const {
  std::lock_guard lock(mutex_);
  return !out_fd_.valid() && !err_fd_.valid();
}

std::string BackgroundProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool BackgroundProcess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout,
                                     int count) {
  auto occurrences = [&] {
    int found = 0;
    // Overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  std::unique_lock lock(mutex_);
  // The end of output stops the wait early, since no further text can come; the recount then
  // decides.
  changed_.wait_for(lock, timeout, [&] { return occurrences() >= count || output_ended_; });
  return occurrences() >= count;
}

bool BackgroundProcess::wait_until(const std::function<bool()>& condition,
                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so even a zero timeout gets one try. No lock is
  // held, so it may call `out` or `err`.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void BackgroundProcess::send_signal(int signal) {
  // After reaping, the process number may belong to someone else, so nothing is sent once a status
  // is known.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, signal);
  }
}

void BackgroundProcess::send_signal_to_program(int signal) {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, signal);
  }
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output's end usually comes with the program's; until then the
  // program is polled, since a process it left may keep the pipes open.
  while (true) {
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      // This wait also paces the polling; once the output has ended it returns at once, and the
      // short sleep below keeps the loop from spinning.
      ended = changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return output_ended_; });
    }
    if (ended) {
      // Closed its output and still running, or about to be reaped.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
  // Everything the program wrote is in the pipes by now: wait until the
  // reader has taken it, or until the pipes end (their last writer gone).
  std::unique_lock lock(mutex_);
  // This wait has its own bound, so the call can last longer than `timeout`.
  bool drained = changed_.wait_for(lock, k_drain_bound, [&] {
    return (!out_fd_.valid() && !err_fd_.valid()) || unread_bytes() == 0;
  });
  if (out_fd_.valid() || err_fd_.valid()) {
    std::cerr << "note: pid " << pid_ << " ended, but a process it left holds its output open; "
              << (drained ? "read what it wrote up to its end"
                          : "its last output was still unread after the drain bound")
              << "\n";
  }
  return status_;
}

}  // namespace vortan::testing
