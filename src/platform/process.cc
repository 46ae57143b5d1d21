#include "platform/process.h"

#include "platform/signals.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace vortan::platform {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Owns the posix_spawn attribute objects so that every return path frees them.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

Result<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) {
    return std::string(name);
  }
  bool found_unexecutable = false;
  std::string_view rest = search_path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element is the current directory, as the shell reads PATH.
    std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (is_executable_file(candidate)) {
      return candidate;
    }
    if (::access(candidate.c_str(), F_OK) == 0) {
      found_unexecutable = true;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return os_error(found_unexecutable ? EACCES : ENOENT);
}

bool program_exists(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) {
    return is_executable_file(std::string(name));
  }
  return find_program(name, search_path).has_value();
}

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are close-on-exec, so that no other child started
// meanwhile by another thread keeps them open.
Result<Pipe> make_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return os_error(errno);
  }
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

Result<SpawnedChild> spawn(const SpawnOptions& options) {
  TRY_ASSIGN(std::string path, find_program(options.program, options.search_path));

  SpawnSetup setup;
  Pipe out_pipe;
  Pipe err_pipe;

  switch (options.output) {
    case ChildOutput::Inherit:
      break;
    case ChildOutput::Capture: {
      // dup2 in the child clears close-on-exec on 1 and 2.
      TRY_ASSIGN(out_pipe, make_pipe());
      TRY_ASSIGN(err_pipe, make_pipe());
      ::posix_spawn_file_actions_adddup2(&setup.actions_, out_pipe.write.get(), STDOUT_FILENO);
      ::posix_spawn_file_actions_adddup2(&setup.actions_, err_pipe.write.get(), STDERR_FILENO);
      break;
    }
    case ChildOutput::CaptureOneStream: {
      TRY_ASSIGN(out_pipe, make_pipe());
      ::posix_spawn_file_actions_adddup2(&setup.actions_, out_pipe.write.get(), STDOUT_FILENO);
      ::posix_spawn_file_actions_adddup2(&setup.actions_, out_pipe.write.get(), STDERR_FILENO);
      break;
    }
    case ChildOutput::Discard:
      ::posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_adddup2(&setup.actions_, STDOUT_FILENO, STDERR_FILENO);
      break;
  }
  if (!options.directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions_, options.directory.c_str());
  }
  if (options.passed_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&setup.actions_, options.passed_fd, options.passed_as);
  }
  // Descriptors the runner inherited stay open for the child (a make
  // jobserver's must reach a nested make); the runner's own are all
  // close-on-exec.

  // The child gets the dispositions the runner inherited: only SIGINT, which
  // the runner handles itself, goes back to its default, while a signal that
  // was already ignored at start-up stays ignored (`nohup vortan run serve`
  // keeps the server safe from SIGHUP). No signal is blocked, whatever this
  // thread blocks.
  // The set is filled by hand because sigaddset refuses the C library's
  // internal signals, which posix_spawn would otherwise leave ignored in the
  // child; sigdelset refuses them too, so they stay in it.
  sigset_t changed;
  sigset_t none;
  std::memset(&changed, 0xff, sizeof changed);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGINT) {
      sigdelset(&changed, sig);
    }
  }
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &changed);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    ::posix_spawnattr_setpgroup(&setup.attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&setup.attr_, flags);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(options.args.size() + 1);
  argv_storage.push_back(options.program);
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_storage = options.environment;
  std::vector<char*> argv = exec_pointers(argv_storage);
  std::vector<char*> envp = exec_pointers(env_storage);

  pid_t pid = -1;
  int error =
      ::posix_spawn(&pid, path.c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (error != 0) {
    return os_error(error);
  }
  SpawnedChild child;
  child.pid = pid;
  child.stdout_fd = out_pipe.read.release();
  child.stderr_fd = err_pipe.read.release();
  for (int fd : {child.stdout_fd, child.stderr_fd}) {
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  return child;
}

Result<std::optional<int>> try_wait(pid_t pid) {
  int status = 0;
  pid_t got = retry_on_interrupt([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (got == pid) {
    return std::optional<int>(status);
  }
  if (got == 0) {
    return std::optional<int>();
  }
  return os_error(errno);
}

void kill_process(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
  }
}

namespace {

// Every process below `pid` (children, their children, ...), from /proc;
// empty where /proc cannot be read.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return {};
  }
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0') {
      continue;
    }
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* stat = std::fopen(path.c_str(), "re");
    if (stat == nullptr) {
      continue;
    }
    char line[512] = {};
    size_t got = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* close = static_cast<const char*>(::memrchr(line, ')', got));
    int parent = 0;
    char state = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2) {
      parent_of.emplace_back(static_cast<pid_t>(id), static_cast<pid_t>(parent));
    }
  }
  ::closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> stack = {pid};
  while (!stack.empty()) {
    pid_t parent = stack.back();
    stack.pop_back();
    for (const auto& [child, its_parent] : parent_of) {
      if (its_parent == parent) {
        found.push_back(child);
        stack.push_back(child);
      }
    }
  }
  return found;
}

}  // namespace

void send_stop_signal(pid_t pid, bool whole_group, StopSignal signal) {
  if (pid <= 0) {
    return;
  }
  // A command sharing the runner's group cannot be reached as a group: what
  // it started is found through the process table instead, before the
  // signal reparents it.
  std::vector<pid_t> below;
  if (!whole_group) {
    below = descendants_of(pid);
  }
  int number = SIGKILL;
  switch (signal) {
    case StopSignal::Interrupt:
      number = SIGINT;
      break;
    case StopSignal::Terminate:
      number = SIGTERM;
      break;
    case StopSignal::Hangup:
      number = SIGHUP;
      break;
    case StopSignal::Kill:
      number = SIGKILL;
      break;
  }
  ::kill(whole_group ? -pid : pid, number);
  for (pid_t child : below) {
    ::kill(child, number);
  }
}

bool group_alive(pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }

int exit_code_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return WEXITSTATUS(wait_status);
}

bool ended_by_signal(int wait_status) { return WIFSIGNALED(wait_status); }

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> entries;
  std::string prefix = std::string(name) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.substr(0, prefix.size()) != prefix) {
      entries.emplace_back(text);
    }
  }
  entries.push_back(prefix + std::string(value));
  return entries;
}

bool read_available(int fd, std::string& sink, std::size_t limit) {
  char buffer[65536];
  for (std::size_t taken = 0; taken < limit;) {
    ssize_t n = retry_on_interrupt(
        [&] { return ::read(fd, buffer, std::min(sizeof buffer, limit - taken)); });
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return false;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void wait_readable(const std::vector<int>& fds, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return;
  }
  std::vector<pollfd> polls;
  for (int fd : fds) {
    if (fd >= 0) {
      polls.push_back({fd, POLLIN, 0});
    }
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec span{static_cast<time_t>(seconds.count()),
                static_cast<long>((timeout - seconds).count())};
  if (polls.empty()) {
    ::nanosleep(&span, nullptr);
    return;
  }
  ::ppoll(polls.data(), polls.size(), &span, nullptr);
}

Result<int> open_process_handle(pid_t pid) {
  // The portable build waits for processes with the timed wait alone, as
  // systems without pidfd must.
#if defined(SYS_pidfd_open) && !defined(VORTAN_PORTABLE)
  // Through syscall: the C library's wrapper is newer than the call itself.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    return os_error(errno);
  }
  // The kernel sets close-on-exec on the new descriptor itself.
  return static_cast<int>(fd);
#else
  (void)pid;
  return os_error(ENOSYS);
#endif
}

bool has_ended(int handle) {
  if (handle < 0) {
    return false;
  }
  pollfd one{handle, POLLIN, 0};
  return ::poll(&one, 1, 0) > 0 && (one.revents & POLLIN) != 0;
}

void close_fd(int& fd) { UniqueFd(std::exchange(fd, -1)).reset(); }

Result<int> duplicate_fd(int fd) {
  if (fd < 0) {
    return -1;
  }
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return os_error(errno);
  }
  return copy;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::optional<std::uint64_t> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

unsigned configured_processors() {
  // _SC_NPROCESSORS_CONF is not in POSIX; every system vortan builds on has
  // _SC_NPROCESSORS_ONLN, which is what the others fall back to.
#if defined(_SC_NPROCESSORS_CONF)
  long count = ::sysconf(_SC_NPROCESSORS_CONF);
#else
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
#endif
  return count < 1 ? 1u : static_cast<unsigned>(count);
}

}  // namespace vortan::platform
