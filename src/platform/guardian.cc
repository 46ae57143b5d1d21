#include "platform/guardian.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/unique_fd.h"

namespace vortan::platform {

#if defined(__linux__)

namespace {

struct Message {
  std::int32_t add = 0;  // 1: list, 0: take off
  std::int32_t group = 0;
  std::uint64_t number = 0;
};

std::mutex g_start_mutex;
std::atomic<int> g_write_fd{-1};
std::atomic<pid_t> g_guardian{-1};

constexpr int k_capacity = 4096;
// The watcher's own state, in static storage: after a fork from a threaded
// process it may not allocate.
Message g_listed[k_capacity];
int g_count = 0;
char g_environ[1 << 16];
char g_names[1 << 15];

// Writes the decimal digits of `value` at `out`; returns the end.
char* put_number(char* out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    *out++ = digits[--n];
  }
  return out;
}

// The listed number that `pid`'s started environment marks it with, if
// any, given the marker prefix "VORTAN_TASK_ID=<runner>-".
bool marked_listed(const char* pid_name, const char* prefix, std::size_t prefix_length) {
  char path[64] = "/proc/";
  std::size_t at = std::strlen(path);
  for (const char* c = pid_name; *c != '\0' && at < sizeof path - 9; ++c) {
    path[at++] = *c;
  }
  std::memcpy(path + at, "/environ", 9);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof g_environ) - 1) {
    ssize_t n =
        ::read(fd.get(), g_environ + got, sizeof g_environ - 1 - static_cast<std::size_t>(got));
    if (n <= 0) {
      break;
    }
    got += n;
  }
  fd.reset();
  g_environ[got] = '\0';
  for (ssize_t start = 0; start < got;) {
    const char* entry = g_environ + start;
    std::size_t length = std::strlen(entry);
    if (length > prefix_length && std::memcmp(entry, prefix, prefix_length) == 0) {
      std::uint64_t number = 0;
      for (const char* c = entry + prefix_length; *c >= '0' && *c <= '9'; ++c) {
        number = number * 10 + static_cast<std::uint64_t>(*c - '0');
      }
      for (int i = 0; i < g_count; ++i) {
        if (g_listed[i].number == number) {
          return true;
        }
      }
      return false;
    }
    start += static_cast<ssize_t>(length) + 1;
  }
  return false;
}

// The watcher: async-signal-safe calls only.
[[noreturn]] void watch(int read_fd, pid_t runner) {
  // Told apart from the runner in `ps -o comm` and `top`.
  ::prctl(PR_SET_NAME, "vortan-guard", 0, 0, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the runner's stays open here but the socket: a copy of a
  // task's pipe would keep it from ever reaching its end.
  if (read_fd != 3) {
    ::dup2(read_fd, 3);
  }
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
  {
    for (int fd = 4; fd < 4096; ++fd) {
      ::close(fd);
    }
  }
  if (::chdir("/") != 0) {
    // Stays where it was: only its own working directory is at stake.
  }
  Message message;
  while (true) {
    ssize_t n = ::read(3, &message, sizeof message);
    if (n == static_cast<ssize_t>(sizeof message)) {
      // A command is listed by its number before it starts, then again
      // with its group once it has one; it is taken off by its number.
      int found = -1;
      for (int i = 0; i < g_count; ++i) {
        if (g_listed[i].number == message.number) {
          found = i;
          break;
        }
      }
      if (message.add != 0) {
        if (found >= 0) {
          g_listed[found].group = message.group;
        } else if (g_count < k_capacity) {
          g_listed[g_count++] = message;
        }
      } else if (found >= 0) {
        g_listed[found] = g_listed[--g_count];
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    break;  // the runner has gone
  }
  if (g_count == 0) {
    ::_exit(0);
  }
  for (int i = 0; i < g_count; ++i) {
    if (g_listed[i].group > 0) {
      ::kill(-g_listed[i].group, SIGKILL);
    }
  }
  char prefix[64] = "VORTAN_TASK_ID=";
  char* end = put_number(prefix + std::strlen(prefix), static_cast<std::uint64_t>(runner));
  *end++ = '-';
  *end = '\0';
  std::size_t prefix_length = static_cast<std::size_t>(end - prefix);
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.valid()) {
    while (true) {
      long n = ::syscall(SYS_getdents64, proc.get(), g_names, sizeof g_names);
      if (n <= 0) {
        break;
      }
      for (long at = 0; at < n;) {
        auto* entry = reinterpret_cast<struct dirent64*>(g_names + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') {
          continue;
        }
        if (marked_listed(name, prefix, prefix_length)) {
          pid_t pid = 0;
          for (const char* c = name; *c >= '0' && *c <= '9'; ++c) {
            pid = pid * 10 + (*c - '0');
          }
          ::kill(pid, SIGKILL);
        }
      }
    }
    proc.reset();
  }
  ::_exit(0);
}

int start_guardian() {
  std::lock_guard lock(g_start_mutex);
  if (int fd = g_write_fd.load(); fd >= 0) {
    return fd;
  }
  // A socket pair rather than a pipe: a message to a watcher that has gone
  // (killed by someone) then fails instead of raising SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return -1;
  }
  UniqueFd watcher_end(fds[0]);
  UniqueFd runner_end(fds[1]);
  pid_t runner = ::getpid();
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The watcher keeps its own end alone; it never returns, so that end's
    // owner never closes it there.
    runner_end.reset();
    watch(watcher_end.get(), runner);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  watcher_end.reset();
  if (pid < 0) {
    return -1;
  }
  g_guardian.store(pid);
  // Open for the rest of the process: its closing, however the runner ends,
  // is what tells the watcher to act.
  g_write_fd.store(runner_end.release());
  return g_write_fd.load();
}

void send(const Message& message) {
  int fd = start_guardian();
  if (fd < 0) {
    return;
  }
  ssize_t written = 0;
  do {
    written = ::send(fd, &message, sizeof message, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
}

}  // namespace

void guard_command(pid_t group, std::uint64_t number) {
  send(Message{.add = 1, .group = static_cast<std::int32_t>(group), .number = number});
}

void release_command(pid_t group, std::uint64_t number) {
  if (g_write_fd.load() < 0) {
    return;
  }
  send(Message{.add = 0, .group = static_cast<std::int32_t>(group), .number = number});
}

pid_t guardian_pid() { return g_guardian.load(); }

#else

void guard_command(pid_t, std::uint64_t) {}
void release_command(pid_t, std::uint64_t) {}
pid_t guardian_pid() { return -1; }

#endif

}  // namespace vortan::platform
