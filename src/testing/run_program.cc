/*
 * Starts a child program, feeds its stdin and captures its two output streams. One poll loop in
 * the parent serves all three pipes, so a program that writes much before it reads cannot deadlock
 * with the test. The loop ends when both outputs close or the deadline passes; then the child is
 * reaped, its group killed and its wait status turned into one number.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace vortan::testing {

std::string vortan_binary() {
#ifdef VORTAN_BINARY
  return VORTAN_BINARY;
#else
  return "vortan";
#endif
}

RunOutput run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original descriptors out of the program, while the copies made by dup2
  // stay open. If it inherited the write end of its own stdin, it would never see end of input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> argv_texts = {program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = platform::exec_pointers(argv_texts);
  std::vector<std::string> env_texts = child_environment(options.env);
  std::vector<char*> envp = platform::exec_pointers(env_texts);

  pid_t pid = ::fork();
  // Child and parent both call setpgid, so the group exists whichever of them runs first.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // A blocked signal stays blocked across exec, so the test runner's mask must not carry over.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A status of 126 means the directory could not be entered, 127 that exec failed.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execvpe(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunOutput output;
  std::string_view to_write = options.stdin_text;
  // Closing at once gives the program end of input; otherwise writes are non-blocking, so input
  // larger than the pipe's free space cannot stall the loop.
  if (to_write.empty()) {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_streams = 2;
  int fds[3] = {out_pipe[0], err_pipe[0], in_pipe[1]};
  int status = 0;
  bool exited = false;
  while (open_streams > 0) {
    // A background process of the program may hold the pipes open after the
    // program itself has ended: once it has, drain briefly and stop.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      auto drain = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      // The deadline only moves earlier: a program that ends after 1 s of a 60 s timeout gets
      // until 1.3 s.
      deadline = std::min(deadline, drain);
    }
    pollfd polls[3];
    int count = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        polls[count++] = {fds[i], POLLIN, 0};
      }
    }
    if (fds[2] >= 0) {
      polls[count++] = {fds[2], POLLOUT, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      output.timed_out = !exited;
      break;
    }
    // The 50 ms cap brings the loop back to waitpid, since the child's exit wakes no descriptor
    // while another process holds the pipes.
    int ready = ::poll(polls, count, static_cast<int>(std::min<long>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (int p = 0; p < count && ready > 0; ++p) {
      if (polls[p].revents == 0) {
        continue;
      }
      int fd = polls[p].fd;
      if (fd == fds[2]) {
        ssize_t n = ::write(fd, to_write.data(), to_write.size());
        if (n > 0) {
          to_write.remove_prefix(static_cast<size_t>(n));
        }
        if (n < 0 || to_write.empty()) {
          ::close(fd);
          fds[2] = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (fd == fds[0] ? output.out : output.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        for (int& f : fds) {
          if (f == fd) {
            f = -1;
          }
        }
        --open_streams;
      }
    }
  }
  for (int f : fds) {
    if (f >= 0) {
      ::close(f);
    }
  }
  // The kill comes before the blocking waitpid, which would otherwise wait for a program that may
  // not end.
  if (output.timed_out) {
    ::kill(-pid, SIGKILL);
  }
  while (!exited && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Anything the program left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  if (WIFEXITED(status)) {
    output.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // SIGKILL, number 9, gives 137.
    output.status = 128 + WTERMSIG(status);
  }
  return output;
}

RunOutput run_vortan(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(vortan_binary(), args, options);
}

// Names in `all` are dropped from the inherited entries, then appended if they have a value, so a
// changed name appears once. With CI=true inherited and CI set to 1 in `changes`, only CI=1
// remains.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::optional<std::string>> all = {
      {"CLICOLOR_FORCE", std::nullopt},
      {"NO_COLOR", std::nullopt},
      // A test sets these itself: on a CI machine they would change the
      // output mode of every run.
      {"CI", std::nullopt},
      {"GITHUB_ACTIONS", std::nullopt},
      {"GITHUB_STEP_SUMMARY", std::nullopt},
      {"VORTAN_OUTPUT", std::nullopt},
      {"XDG_CONFIG_HOME", "/nonexistent-vortan-test-config"},
  };
  for (const auto& [name, value] : changes) {
    all[name] = value;
  }
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!all.contains(text.substr(0, text.find('=')))) {
      entries.push_back(std::move(text));
    }
  }
  for (const auto& [name, value] : all) {
    if (value) {
      entries.push_back(name + "=" + *value);
    }
  }
  return entries;
}

}  // namespace vortan::testing
