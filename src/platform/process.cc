#include "platform/process.h"

#include "platform/guardian.h"
#include "platform/process_descent.h"
#include "platform/signals.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

extern char** environ;

namespace vortan::platform {

namespace {

enum class Candidate { Missing, NotExecutable, Executable };

// What a path along PATH holds, from one stat (and an access check only for
// a regular file).
Candidate examine_candidate(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Candidate::Missing;
  }
  return S_ISREG(info.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0
             ? Candidate::Executable
             : Candidate::NotExecutable;
}

bool is_executable_file(const std::string& path) {
  return examine_candidate(path) == Candidate::Executable;
}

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
    switch (examine_candidate(candidate)) {
      case Candidate::Executable:
        return candidate;
      case Candidate::NotExecutable:
        found_unexecutable = true;
        break;
      case Candidate::Missing:
        break;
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

namespace {

// Everything the child needs between vfork and exec, prepared beforehand:
// the child of a threaded process may only make async-signal-safe calls
// (no allocation), so it reads this and nothing else.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;  // nullptr: stay
  int stdout_fd = -1;               // dup2'ed onto 1 when not -1
  int stderr_fd = -1;               // dup2'ed onto 2 when not -1
  int passed_fd = -1;               // dup2'ed onto `passed_as` when not -1
  int passed_as = -1;
  bool own_group = false;
  int foreground_terminal = -1;
  bool die_with_parent = false;
  pid_t parent = -1;
  int error_fd = -1;  // close-on-exec: end-of-file tells the exec succeeded
};

[[noreturn]] void fail_in_child(int error_fd) {
  int error = errno;
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child with every signal blocked (the parent blocked them
// around vfork), so none of the runner's handlers can run here. Never
// inlined: its locals must sit in a frame of its own, below the one the
// child shares with the waiting parent, never in a slot of `spawn` that the
// parent still uses.
[[noreturn, gnu::noinline]] void start_child(const ChildPlan& plan) {
  // A handled signal goes back to its default before anything is unblocked,
  // and so does SIGINT; any other ignored one stays ignored (`nohup vortan run serve` keeps the
  // server safe from SIGHUP). The C library's own signals refuse sigaction: skipped.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) {
      continue;
    }
    // SIGINT is the runner's to handle, whatever it inherited: every command
    // can be interrupted.
    if (sig == SIGINT || (current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      ::sigaction(sig, &fallback, nullptr);
    }
  }
  if (plan.own_group) {
    ::setpgid(0, 0);
    // SIGTTOU is blocked here, so a runner in the background cannot be
    // stopped by this; the parent does the same, whichever comes first.
    if (plan.foreground_terminal >= 0) {
      ::tcsetpgrp(plan.foreground_terminal, ::getpid());
    }
  }
#if defined(__linux__)
  if (plan.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The runner may have ended before the request took hold: then nobody
    // would ever send the signal.
    if (::getppid() != plan.parent) {
      ::_exit(128 + SIGKILL);
    }
  }
#endif
  if (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) {
    fail_in_child(plan.error_fd);
  }
  if (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    fail_in_child(plan.error_fd);
  }
  if (plan.passed_fd >= 0 && ::dup2(plan.passed_fd, plan.passed_as) < 0) {
    fail_in_child(plan.error_fd);
  }
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) {
    fail_in_child(plan.error_fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(plan.error_fd);
}

}  // namespace

Result<SpawnedChild> spawn(const SpawnOptions& options) {
  TRY_ASSIGN(std::string path, find_program(options.program, options.search_path));

  Pipe out_pipe;
  Pipe err_pipe;
  UniqueFd null_out;
  ChildPlan plan;
  switch (options.output) {
    case ChildOutput::Inherit:
      break;
    case ChildOutput::Capture: {
      // dup2 in the child clears close-on-exec on 1 and 2.
      TRY_ASSIGN(out_pipe, make_pipe());
      TRY_ASSIGN(err_pipe, make_pipe());
      plan.stdout_fd = out_pipe.write.get();
      plan.stderr_fd = err_pipe.write.get();
      break;
    }
    case ChildOutput::CaptureOneStream: {
      // Both streams into one pipe, so lines written to the two keep their
      // order.
      TRY_ASSIGN(out_pipe, make_pipe());
      plan.stdout_fd = out_pipe.write.get();
      plan.stderr_fd = out_pipe.write.get();
      break;
    }
    case ChildOutput::Discard: {
      null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (!null_out.valid()) {
        return os_error(errno);
      }
      plan.stdout_fd = null_out.get();
      plan.stderr_fd = null_out.get();
      break;
    }
  }
  plan.passed_fd = options.passed_fd;
  plan.passed_as = options.passed_as;
  // Descriptors the runner inherited stay open for the child (a make
  // jobserver's must reach a nested make); the runner's own are all
  // close-on-exec.
  TRY_ASSIGN(Pipe error_pipe, make_pipe());

  std::vector<std::string> argv_storage;
  argv_storage.reserve(options.args.size() + 1);
  argv_storage.push_back(options.program);
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_storage = options.environment;
  std::vector<char*> argv = exec_pointers(argv_storage);
  std::vector<char*> envp = exec_pointers(env_storage);

  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.directory = options.directory.empty() ? nullptr : options.directory.c_str();
  plan.own_group = options.own_process_group;
  plan.foreground_terminal = options.own_process_group ? options.foreground_terminal : -1;
  plan.die_with_parent = options.die_with_parent;
  plan.parent = ::getpid();
  plan.error_fd = error_pipe.write.get();

  // A small vfork/exec path rather than posix_spawn, which cannot ask for the
  // parent-death signal. vfork copies none of the runner's memory (a fork of
  // a large threaded process costs more than the command it starts): the
  // child only reads `plan` and makes system calls on its own stack frames
  // until it execs or exits, while this thread waits. Every signal stays
  // blocked across it so that no handler runs in the child before it has
  // reset them (the child's handler table is its own).
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::vfork();
  if (pid == 0) {
    start_child(plan);
  }
  int fork_error = errno;
  if (pid > 0 && plan.own_group) {
    // Also here, so that the group exists (and holds the terminal) by the
    // time anyone signals it; EACCES once the child has exec'ed is harmless.
    ::setpgid(pid, pid);
    if (plan.foreground_terminal >= 0) {
      ::tcsetpgrp(plan.foreground_terminal, pid);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  out_pipe.write.reset();
  err_pipe.write.reset();
  error_pipe.write.reset();
  null_out.reset();
  if (pid < 0) {
    return os_error(fork_error);
  }
  int child_error = 0;
  ssize_t got = retry_on_interrupt(
      [&] { return ::read(error_pipe.read.get(), &child_error, sizeof child_error); });
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); });
    return os_error(child_error);
  }
  SpawnedChild child;
  child.pid = pid;
  child.stdout_fd = std::move(out_pipe.read);
  child.stderr_fd = std::move(err_pipe.read);
  for (const UniqueFd* fd : {&child.stdout_fd, &child.stderr_fd}) {
    if (fd->valid()) {
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
  }
  return child;
}

Result<std::optional<int>> try_wait(pid_t pid, bool report_stops) {
  int status = 0;
  int flags = WNOHANG | (report_stops ? WUNTRACED : 0);
  pid_t got = retry_on_interrupt([&] { return ::waitpid(pid, &status, flags); });
  if (got == pid) {
    return std::optional<int>(status);
  }
  if (got == 0) {
    return std::optional<int>();
  }
  return os_error(errno);
}

bool is_stop_status(int wait_status) { return WIFSTOPPED(wait_status); }

Result<int> wait_for_end(pid_t pid) {
  int status = 0;
  if (retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return os_error(errno);
  }
  return status;
}

bool adopt_orphans() {
#if defined(__linux__)
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
  return false;
#endif
}

pid_t own_pid() { return ::getpid(); }

pid_t own_process_group() { return ::getpgrp(); }

namespace {

struct ProcStat {
  pid_t pid = -1;
  pid_t parent = -1;
  pid_t group = -1;
  char state = 0;
};

// "pid (name) state ppid pgrp ..." from <pid>/stat in the /proc directory
// `proc`; the name may hold spaces and parentheses.
std::optional<ProcStat> read_proc_stat(int proc, pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  UniqueFd owned(fd);
  char line[512] = {};
  ssize_t got = retry_on_interrupt([&] { return ::read(fd, line, sizeof line - 1); });
  if (got <= 0) {
    return std::nullopt;
  }
  const char* close = static_cast<const char*>(::memrchr(line, ')', static_cast<size_t>(got)));
  ProcStat found;
  int parent = 0;
  int group = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %d %d", &found.state, &parent, &group) != 3) {
    return std::nullopt;
  }
  found.pid = pid;
  found.parent = static_cast<pid_t>(parent);
  found.group = static_cast<pid_t>(group);
  return found;
}

// The processes of the table, or nothing where /proc cannot be read; with
// `memory`, those it knows to be outside the tree of `self` are left out and
// what this look learns is added to it.
std::vector<ProcStat> look_through_table(DescentMemory* memory, pid_t self) {
  std::vector<ProcStat> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return table;
  }
  std::vector<ListedProcess> skipped;
  std::vector<ReadProcess> read;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0') {
      continue;
    }
    ListedProcess listed{static_cast<pid_t>(id), static_cast<std::uint64_t>(entry->d_ino)};
    if (memory != nullptr && memory->known_outside(listed)) {
      skipped.push_back(listed);
      continue;
    }
    if (auto stat = read_proc_stat(::dirfd(proc), listed.pid)) {
      table.push_back(*stat);
      read.push_back(ReadProcess{listed, stat->parent});
    }
  }
  ::closedir(proc);
  if (memory != nullptr) {
    memory->remember(self, skipped, read);
  }
  return table;
}

// Every process of the table.
std::vector<ProcStat> process_table() { return look_through_table(nullptr, ::getpid()); }

// The longest a look through the process table trusts what earlier looks
// learnt: past it, one look reads every process again.
constexpr std::chrono::seconds k_descent_memory_life{1};

// What looks through the process table have learnt of processes outside
// this one's tree, so that the look after every command reads only what is
// new and this process's own descendants rather than the whole machine.
struct ProcessTableMemory {
  std::mutex mutex;
  DescentMemory outside;
  std::chrono::steady_clock::time_point learnt_since{};
};

// The processes of the table that may be this one's descendants: every one
// but those earlier looks found outside its tree. Any thread.
std::vector<ProcStat> process_table_near(pid_t self) {
  static ProcessTableMemory memory;
  std::lock_guard lock(memory.mutex);
  auto now = std::chrono::steady_clock::now();
  if (now - memory.learnt_since >= k_descent_memory_life) {
    memory.outside.forget();
    memory.learnt_since = now;
  }
  return look_through_table(&memory.outside, self);
}

}  // namespace

std::vector<ChildProcess> children_of_this_process() {
  std::vector<ChildProcess> children;
  pid_t self = ::getpid();
  pid_t guardian = guardian_pid();
  for (const ProcStat& stat : process_table_near(self)) {
    if (stat.parent == self && stat.pid != guardian) {
      children.push_back(ChildProcess{stat.pid, stat.group, stat.state == 'Z'});
    }
  }
  return children;
}

namespace {

// What /proc/<pid>/environ holds now, up to its first megabyte (a started
// environment is rarely large, and a huge one is not searched past that);
// nullopt when the process is gone or cannot be read.
std::optional<std::string> read_started_environment(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  UniqueFd owned(fd);
  std::string text;
  char buffer[16384];
  while (text.size() < (std::size_t{1} << 20)) {
    ssize_t n = retry_on_interrupt([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<std::string> started_environment_value(pid_t pid, std::string_view name) {
  std::optional<std::string> text = read_started_environment(pid);
  // A process in the middle of an exec shows an empty environment until the
  // new program's is in place: an empty read is taken again for a short
  // while, so a command's child that is just starting its program is not
  // mistaken for one without a marker. A process really started with no
  // environment costs that short wait.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (text && text->empty() && std::chrono::steady_clock::now() < give_up) {
    struct timespec pause {
      0, 1'000'000
    };
    ::nanosleep(&pause, nullptr);
    text = read_started_environment(pid);
  }
  if (!text) {
    return std::nullopt;
  }
  std::string prefix = std::string(name) + "=";
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\0', at);
    if (end == std::string::npos) {
      end = text->size();
    }
    std::string_view entry(text->data() + at, end - at);
    if (entry.starts_with(prefix)) {
      return std::string(entry.substr(prefix.size()));
    }
    at = end + 1;
  }
  return std::nullopt;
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
  for (const ProcStat& stat : process_table()) {
    parent_of.emplace_back(stat.pid, stat.parent);
  }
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
  // signal reparents it. Each process is held (SIGSTOP) before its children
  // are listed, and the list is read again until it stops growing: the
  // kernel undoes a fork whose parent has a signal pending, so once every
  // listed process is held none can start another behind the list (a shell
  // forking its next command as the signal came used to leave that command
  // running). They go on (SIGCONT) once the stop signal is theirs.
  std::vector<pid_t> below;
  if (!whole_group) {
    ::kill(pid, SIGSTOP);
    for (bool grew = true; grew;) {
      grew = false;
      for (pid_t child : descendants_of(pid)) {
        if (std::find(below.begin(), below.end(), child) == below.end()) {
          ::kill(child, SIGSTOP);
          below.push_back(child);
          grew = true;
        }
      }
    }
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
    case StopSignal::Pause:
      number = SIGSTOP;
      break;
    case StopSignal::Continue:
      number = SIGCONT;
      break;
  }
  ::kill(whole_group ? -pid : pid, number);
  for (pid_t child : below) {
    ::kill(child, number);
  }
  // A process stopped (by Ctrl-Z, `kill -STOP`, or held above) takes a
  // request to end only once continued: it is continued now. A pause stays.
  const bool ends = number == SIGTERM || number == SIGINT || number == SIGHUP;
  if (number != SIGSTOP && (ends || !whole_group)) {
    ::kill(whole_group ? -pid : pid, SIGCONT);
    for (pid_t child : below) {
      ::kill(child, SIGCONT);
    }
  }
}

bool group_alive(pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }

bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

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

Result<UniqueFd> open_process_handle(pid_t pid) {
  // The portable build waits for processes with the timed wait alone, as
  // systems without pidfd must.
#if defined(SYS_pidfd_open) && !defined(VORTAN_PORTABLE)
  // Through syscall: the C library's wrapper is newer than the call itself.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    return os_error(errno);
  }
  // The kernel sets close-on-exec on the new descriptor itself.
  return UniqueFd(static_cast<int>(fd));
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

Result<UniqueFd> duplicate_fd(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) {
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
