/*
 * Starts a program with both output streams on pipes and lets a test watch, signal and await it
 * while it runs. The constructor forks and hands the read ends to a reader thread, which appends
 * to out_ and err_ under mutex_ and wakes waiters through changed_. status_ is set once wait_exit
 * has reaped the program, and from then on the signal methods do nothing. It has no lock, so
 * waiting and signalling belong on one thread.
 */
#include "testing/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/process.h"

extern char** environ;

namespace vortan::testing {

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of programs started elsewhere; the copies dup2 makes in
  // the child lose the flag and survive the exec. A failure here leaves pid_ at -1, so started()
  // is false.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }
  // Everything exec needs is built before the fork: another thread could hold the allocator's lock
  // at that moment, and the child would hang on its first allocation.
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
    // Blocked signals stay blocked across exec, so the mask is cleared or the program might never
    // see a signal the test sends.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A failed chdir ends in exit code 126 and a failed exec in 127. Both show up in wait_exit
    // only, as started() is already true by then.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execvpe(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid_ < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  // Set on both sides of the fork, so the group exists before either goes on.
  ::setpgid(pid_, pid_);
  reader_ = std::thread(
      [this, out_fd = out_pipe[0], err_fd = err_pipe[0]] { read_output(out_fd, err_fd); });
}

BackgroundProcess::~BackgroundProcess() {
  // The group is killed even when the program has already been reaped, since its children may live
  // on. Only an unreaped program is waited for.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // A process that left the group may still hold the pipes, so the reader is told to stop and does
  // not depend on end of file.
  stop_reading_ = true;
  if (reader_.joinable()) {
    reader_.join();
  }
}

void BackgroundProcess::read_output(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  while ((fds[0] >= 0 || fds[1] >= 0) && !stop_reading_) {
    pollfd polls[2];
    nfds_t count = 0;
    for (int fd : fds) {
      if (fd >= 0) {
        polls[count++] = {fd, POLLIN, 0};
      }
    }
    // The 50 ms limit lets the loop look at stop_reading_ again while no output comes.
    if (::poll(polls, count, 50) <= 0) {
      continue;
    }
    for (nfds_t p = 0; p < count; ++p) {
      // Any event leads to a read: an empty pipe whose writers are gone reports only a hang-up,
      // and the read then returns 0 and closes the stream.
      if (polls[p].revents == 0) {
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(polls[p].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard lock(mutex_);
      if (n > 0) {
        (polls[p].fd == out_fd ? out_ : err_).append(buffer, static_cast<size_t>(n));
      } else {
        ::close(polls[p].fd);
        for (int& fd : fds) {
          if (fd == polls[p].fd) {
            fd = -1;
          }
        }
      }
      changed_.notify_all();
    }
  }
  for (int fd : fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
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
  // Call with mutex_ held. The search resumes one character on, so overlaps count: "aa" is found
  // twice in "aaa".
  auto occurrences = [&] {
    int found = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return occurrences() >= count || output_ended_; });
  // Counted again because the wait may also have ended by timeout or by the end of the output.
  return occurrences() >= count;
}

bool BackgroundProcess::wait_until(const std::function<bool()>& condition,
                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void BackgroundProcess::send_signal(int signal) {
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
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Kept because a child can be reaped only once; later calls return this value. A program
      // killed by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (done < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vortan::testing
