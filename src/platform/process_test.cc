#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "platform/files.h"
#include "testing/temp_dir.h"
#include "testing/wait_child.h"

namespace vortan::platform {
namespace {

TEST(FindProgram, SearchesPathElementsInOrder) {
  testing::TempDir dir({{"a/tool", "#!/bin/sh\n"},
                        {"b/tool", "#!/bin/sh\n"},
                        {"plain/tool", "not executable"},
                        {"here/tool", "#!/bin/sh\n"}});
  // `plain/tool` is left out on purpose: the skip and EACCES cases need a file that is present but
  // not executable.
  for (const char* f : {"a/tool", "b/tool", "here/tool"}) {
    std::filesystem::permissions(dir / f, std::filesystem::perms::owner_all);
  }
  // Directories normally carry execute permission, so a lookup that checked only that bit would
  // accept this one.
  std::filesystem::create_directories(dir / "a/dir-named-tool/tool");
  std::string a = (dir / "a").string();
  std::string b = (dir / "b").string();
  std::string plain = (dir / "plain").string();
  std::string sub = (dir / "a/dir-named-tool").string();

  struct Case {
    const char* name;
    std::string program;
    std::string path;
    std::string want;  // empty: expect an error
    // Read only in rows where `want` is empty.
    int want_errno = 0;
  };
  // In `plain::b`, the file in `plain` is passed over, the empty element then gives `./tool`, and
  // `b` is not reached although its tool would run. The two failures must stay distinct: no such
  // file gives ENOENT, a file that cannot be executed gives EACCES.
  const Case cases[] = {
      {"first match wins", "tool", a + ":" + b, a + "/tool"},
      {"skips non-executable files", "tool", plain + ":" + b, b + "/tool"},
      {"skips directories", "tool", sub + ":" + b, b + "/tool"},
      {"empty element is the working directory", "tool", plain + "::" + b, "./tool"},
      {"trailing empty element", "tool", plain + ":", "./tool"},
      {"names with a slash are kept", "x/tool", a, "x/tool"},
      {"nothing found", "tool", "/nonexistent", "", ENOENT},
      {"only non-executable found", "tool", plain, "", EACCES},
  };
  auto old_cwd = std::filesystem::current_path();
  // An empty path element is resolved against the working directory, so that directory must hold
  // an executable `tool` of its own.
  std::filesystem::current_path(dir / "here");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_program(c.program, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message, os_error_text(c.want_errno));
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(*found, c.want);
    }
  }
  std::filesystem::current_path(old_cwd);
}

TEST(ProgramExists, DecidesAsWhichDoes) {
  testing::TempDir dir({{"bin/tool", "#!/bin/sh\n"}, {"plain/tool", "not executable"}});
  std::filesystem::permissions(dir / "bin/tool", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "sub/tool");
  std::string bin = (dir / "bin").string();
  std::string plain = (dir / "plain").string();
  struct Case {
    const char* name;
    std::string program;
    std::string path;
    bool want;
  };
  // The absolute, non-executable row passes `bin` as the path, where a runnable `tool` does exist:
  // falling back to a path search would turn its answer into true.
  const Case cases[] = {
      {"found along the path", "tool", plain + ":" + bin, true},
      {"only a non-executable file", "tool", plain, false},
      {"a directory is no program", "tool", (dir / "sub").string(), false},
      {"not on the path", "tool", "/nonexistent", false},
      {"absolute executable", bin + "/tool", "", true},
      {"absolute, not executable", plain + "/tool", bin, false},
      {"absolute, missing", bin + "/nothing", bin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_exists(c.program, c.path), c.want);
  }
}

std::string run_captured(const std::string& script) {
  const char* path = std::getenv("PATH");
  auto child = spawn(SpawnOptions{.program = "sh",
                                  .args = {"-c", script},
                                  .environment = environment_with("PATH", path ? path : ""),
                                  .search_path = path ? path : "",
                                  .output = ChildOutput::Capture,
                                  .own_process_group = false});
  EXPECT_TRUE(child.has_value()) << child.error().message;
  if (!child) {
    return "";
  }
  std::string out;
  std::string err;
  while (child->stdout_fd.valid() || child->stderr_fd.valid()) {
    wait_readable({child->stdout_fd.get(), child->stderr_fd.get()}, std::chrono::seconds(1));
    for (auto [fd, sink] :
         {std::pair{&child->stdout_fd, &out}, std::pair{&child->stderr_fd, &err}}) {
      if (fd->valid() && !read_available(fd->get(), *sink)) {
        fd->reset();
      }
    }
  }
  auto status = testing::wait_blocking(child->pid);
  EXPECT_TRUE(status.has_value());
  return out + err;
}

// The "SigIgn:" line of this process's status, as the kernel shows it.
std::string ignored_signals_line() {
  auto status = read_file("/proc/self/status");
  EXPECT_TRUE(status.has_value());
  std::size_t start = status->find("SigIgn:");
  // The + 1 keeps the newline, so the result can be compared as a whole line.
  return status->substr(start, status->find('\n', start) - start + 1);
}

TEST(Spawn, ChildInheritsIgnoredSignalsAndOpenDescriptors) {
  // SIGTERM ignored as `nohup` would leave SIGHUP; SIGINT changed by the
  // runner itself (here: ignored) and blocked in this thread. The child gets
  // SIGTERM still ignored, SIGINT back to its default, nothing blocked, and
  // the inherited descriptor, but not the close-on-exec one.
  int inherited = ::open("/dev/null", O_RDONLY);
  int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Numbers 0 to 2 are the standard streams, which capturing redirects in the child, so they would
  // show nothing about inheritance.
  ASSERT_GE(inherited, 3);
  ASSERT_GE(own, 3);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {};
  struct sigaction old_term {};
  struct sigaction old_int {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGINT, &default_action, &old_int);
  // Taken while SIGTERM is ignored and SIGINT is at its default, which is the state expected in
  // the child. SIGINT is ignored only after this, so a child that merely copied the parent would
  // differ.
  std::string parent_without_int = ignored_signals_line();
  ::sigaction(SIGINT, &ignore, nullptr);

  // `/proc/self` is the grep process, which inherits its signal state from the shell, while `$$`
  // makes the loop look at the shell's own descriptors.
  std::string seen = run_captured("grep -E '^Sig(Blk|Ign)' /proc/self/status; for fd in " +
                                  std::to_string(inherited) + " " + std::to_string(own) +
                                  "; do [ -e /proc/$$/fd/$fd ] && echo open || echo closed; done");

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(inherited);
  ::close(own);
  // glibc's own signals (32 and 33) are put back to their default for every
  // child, whatever the parent does with them (a sanitizer runtime ignores
  // them); they are no concern of the task's.
  auto without_internal = [](const std::string& line) {
    std::size_t tab = line.find('\t');
    // Parsing stops at the newline that ends the line.
    std::uint64_t mask = std::stoull(line.substr(tab + 1), nullptr, 16);
    // Signal n is bit n - 1 of the mask, so 32 and 33 are bits 31 and 32. SIGTERM (15) is bit 14,
    // or 0x4000, and stays.
    mask &= ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32));
    // Sixteen hex digits, the width the kernel prints, and the terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mask));
    return line.substr(0, tab + 1) + hex + "\n";
  };
  parent_without_int = without_internal(parent_without_int);
  // If the parent ignored nothing, the final comparison could not tell inheriting from resetting.
  EXPECT_NE(parent_without_int, "SigIgn:\t0000000000000000\n");
  std::size_t ignored = seen.find("SigIgn:");
  ASSERT_NE(ignored, std::string::npos) << seen;
  std::size_t end = seen.find('\n', ignored) + 1;
  // Only the SigIgn line is rewritten; the text on either side is kept as the child printed it.
  seen = seen.substr(0, ignored) + without_internal(seen.substr(ignored, end - ignored)) +
         seen.substr(end);
  EXPECT_EQ(seen, "SigBlk:\t0000000000000000\n" + parent_without_int + "open\nclosed\n");
}

// A failed lookup reaches the caller as an error from `spawn`, not as a child with a failing exit
// status.
TEST(Spawn, MissingProgramIsAnOsError) {
  auto child = spawn(SpawnOptions{.program = "vortan-no-such-program",
                                  .args = {},
                                  .environment = {},
                                  .search_path = "/nonexistent",
                                  .output = ChildOutput::Inherit,
                                  .own_process_group = false});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message, os_error_text(ENOENT));
}

// The process descriptor turns readable when the child ends, and stays so
// until it is closed, so a poll beside the pipes wakes at the exit.
TEST(ProcessHandle, TurnsReadableWhenTheChildEnds) {
  auto sleeper = spawn(SpawnOptions{.program = "sh",
                                    .args = {"-c", "sleep 30"},
                                    .environment = {},
                                    .search_path = "/bin:/usr/bin",
                                    .output = ChildOutput::Discard,
                                    .own_process_group = false});
  ASSERT_TRUE(sleeper.has_value());
  auto handle = open_process_handle(sleeper->pid);
  if (!handle.has_value()) {
    kill_process(sleeper->pid);
    (void)testing::wait_blocking(sleeper->pid);
    GTEST_SKIP() << "no process descriptors here: " << handle.error().message;
  }
  int fd = handle->get();
  EXPECT_FALSE(has_ended(fd));
  kill_process(sleeper->pid);
  wait_readable({fd}, std::chrono::seconds(10));
  EXPECT_TRUE(has_ended(fd));
  // Not reaped by the descriptor: the wait status is still there to take.
  auto status = testing::wait_blocking(sleeper->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(ended_by_signal(*status));
  EXPECT_FALSE(has_ended(-1));
}

// A process's marker is read from the environment it was started with, also
// while it is replacing its program: a shell that keeps exec'ing itself is
// never seen without it.
TEST(StartedEnvironment, ReadsAValueAlsoInTheMiddleOfAnExec) {
  testing::TempDir dir;
  dir.write("again.sh", "exec /bin/sh \"$0\"\n");
  std::string script = (dir / "again.sh").string();
  auto child = spawn(SpawnOptions{.program = "/bin/sh",
                                  .args = {script},
                                  .environment = {"VORTAN_TEST_MARK=abc", "OTHER=1"},
                                  .search_path = "",
                                  .output = ChildOutput::Discard,
                                  .own_process_group = false});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  int missing = 0;
  for (int read = 0; read < 2000; ++read) {
    if (started_environment_value(child->pid, "VORTAN_TEST_MARK") != "abc") {
      ++missing;
    }
  }
  EXPECT_FALSE(started_environment_value(child->pid, "VORTAN_TEST_ABSENT").has_value());
  kill_process(child->pid);
  (void)testing::wait_blocking(child->pid);
  EXPECT_EQ(missing, 0);
  EXPECT_FALSE(started_environment_value(child->pid, "VORTAN_TEST_MARK").has_value());
}

// A grandchild seen by one look while its parent still lives is a child at
// the next look once that parent has ended and it has been adopted: what a
// look remembers of the table never hides a process of this one's tree.
TEST(ChildrenOfThisProcess, AGrandchildAdoptedBetweenTwoLooksIsListed) {
  if (!adopt_orphans()) {
    GTEST_SKIP() << "orphans are not adopted here";
  }
  testing::TempDir dir;
  std::string pid_file = (dir / "pid").string();
  std::string go_file = (dir / "go").string();
  auto parent = spawn(SpawnOptions{
      .program = "/bin/sh",
      .args = {"-c", "sleep 60 & echo $! > " + pid_file + ".tmp && mv " + pid_file + ".tmp " +
                         pid_file + "; while [ ! -e " + go_file + " ]; do sleep 0.01; done"},
      .environment = {"PATH=/bin:/usr/bin"},
      .search_path = "",
      .output = ChildOutput::Discard,
      .own_process_group = false});
  ASSERT_TRUE(parent.has_value()) << parent.error().message;
  auto listed = [](pid_t pid) {
    for (const ChildProcess& child : children_of_this_process()) {
      if (child.pid == pid) {
        return true;
      }
    }
    return false;
  };
  while (!std::filesystem::exists(pid_file)) {
    ASSERT_TRUE(listed(parent->pid));
    ::usleep(1000);
  }
  pid_t grandchild = static_cast<pid_t>(std::stol(read_file(pid_file).value()));
  EXPECT_FALSE(listed(grandchild));
  EXPECT_FALSE(listed(grandchild));  // once more, from what the first look learnt
  dir.write("go", "");
  ASSERT_TRUE(testing::wait_blocking(parent->pid).has_value());
  EXPECT_TRUE(listed(grandchild));
  kill_process(grandchild);
  (void)testing::wait_blocking(grandchild);
  EXPECT_FALSE(listed(parent->pid));
}

// A copy is a descriptor of its own: closing it leaves the original open.
// A copy that cannot be made is an error, never a -1 that reads as "no
// descriptor".
TEST(DuplicateFd, CopiesOrFailsWithTheOsError) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  {
    auto copy = duplicate_fd(write_end.get());
    ASSERT_TRUE(copy.has_value()) << copy.error().message;
    EXPECT_NE(copy->get(), write_end.get());
    EXPECT_EQ(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(::write(write_end.get(), "x", 1), 1);

  // Not open: -1, and a descriptor just closed.
  const int closed = read_end.get();
  read_end.reset();
  for (int bad : {-1, closed}) {
    SCOPED_TRACE(bad);
    auto copy = duplicate_fd(bad);
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().message, os_error_text(EBADF));
  }

  // At the descriptor limit.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto copy = duplicate_fd(write_end.get());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().message, os_error_text(EMFILE));
}

// The raw wait status holds the exit code in bits 8 to 15 and the ending signal in the low seven
// bits. So 3 << 8 is a normal exit with 3, and a bare SIGKILL (9) becomes 128 + 9 = 137.
TEST(ExitCode, FollowsTheShellConvention) {
  EXPECT_EQ(exit_code_of(3 << 8), 3);
  EXPECT_FALSE(ended_by_signal(3 << 8));
  EXPECT_EQ(exit_code_of(SIGKILL), 137);
  EXPECT_TRUE(ended_by_signal(SIGKILL));
}

}  // namespace
}  // namespace vortan::platform
