// Ctrl-C during a run: the runner announces the shutdown, kills the task
// commands it started and ends with status 130.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;

// Live processes whose command line contains `marker` (zombies have none).
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == ::getpid()) {
      continue;
    }
    std::string cmdline = testing::read_file(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Interrupted {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<pid_t> survivors;  // marked processes still alive afterwards
};

// Starts vortan with `args` in `project` in a process group of its own, waits
// until a process carrying `marker` runs or `marker` appears on standard
// output, sends SIGINT to the whole group as a terminal's Ctrl-C would, and
// collects the outcome. Unlike run_program, the
// group is left alone until the survivors have been looked for; everything is
// killed before returning.
// With `delay`, SIGINT is sent that long after the start instead, whether or
// not anything runs yet.
Interrupted run_and_interrupt(const testing::TempDir& project, const std::vector<std::string>& args,
                              const std::string& marker,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              std::optional<std::chrono::milliseconds> delay = std::nullopt) {
  testing::TempDir output;
  std::string out_path = (output / "out").string();
  std::string err_path = (output / "err").string();
  std::string binary = testing::vortan_binary();
  std::vector<std::string> argv_storage = {binary};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv = platform::exec_pointers(argv_storage);

  Interrupted result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(project.path().c_str()) != 0) {
      ::_exit(126);
    }
    ::unsetenv("CLICOLOR_FORCE");
    ::unsetenv("NO_COLOR");
    ::setenv("HOME", project.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", "/nonexistent-vortan-test-config", 1);
    for (const auto& [name, value] : env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);

  int status = 0;
  bool exited = false;
  auto reap = [&] {
    exited = exited || ::waitpid(pid, &status, WNOHANG) == pid;
    return exited;
  };
  // The task's shell is registered right after it starts, and output is
  // followed by more steps: a short grace period covers both.
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    bool started = eventually(
        [&] {
          return reap() || !processes_with(marker).empty() ||
                 output.read("out").find(marker) != std::string::npos;
        },
        20000ms);
    EXPECT_TRUE(started) << "the task never started";
    if (!exited) {
      std::this_thread::sleep_for(300ms);
    }
  }
  if (!exited) {
    ::kill(-pid, SIGINT);
    bool ended = eventually(reap, 20000ms);
    EXPECT_TRUE(ended) << "vortan did not end after SIGINT";
  } else {
    ADD_FAILURE() << "vortan ended before it was interrupted";
  }
  // SIGKILL takes effect asynchronously: allow the killed a moment to go.
  eventually([&] { return processes_with(marker).empty(); }, 2000ms);
  result.survivors = processes_with(marker);

  ::kill(-pid, SIGKILL);
  if (!exited) {
    ::waitpid(pid, &status, 0);
  }
  for (pid_t survivor : result.survivors) {
    ::kill(survivor, SIGKILL);
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  result.out = output.read("out");
  result.err = output.read("err");
  return result;
}

// A number that is its own marker: appended to sleep's arguments (which GNU
// sleep adds up) it changes nothing but makes the process easy to find.
std::string unique_marker() {
  static int counter = 0;
  return "0.000" + std::to_string(::getpid()) + "0" + std::to_string(++counter) + "1";
}

constexpr const char* k_announcement =
    "\n🛑 Shutdown signal received! Cleaning up processes...\n";
constexpr const char* k_confirmation = "✔ Cleanup complete. Exiting.\n";

TEST(InterruptE2e, CtrlCDuringARunKillsTheTaskAndExits130) {
  struct Case {
    const char* name;
    const char* command;  // "MARK" stands for the unique marker
  };
  const Case cases[] = {
      {"long command", "sleep 60 MARK"},
      // The registered process ignores SIGINT: only the runner's SIGKILL can
      // end it.
      {"command immune to SIGINT", "true && trap '' INT && exec sleep 60 MARK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string marker = unique_marker();
    std::string command = c.command;
    command.replace(command.find("MARK"), 4, marker);
    testing::TempDir project({{"vortan.toml", "[tasks.slow]\ncmd = \"" + command + "\"\n"}});

    Interrupted r = run_and_interrupt(project, {"run", "slow"}, marker);

    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find(k_announcement), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(k_confirmation), std::string::npos) << r.out;
    EXPECT_LT(r.out.find(k_announcement), r.out.find(k_confirmation)) << r.out;
    EXPECT_TRUE(r.survivors.empty()) << r.survivors.size() << " task process(es) survived";
  }
}

// Ctrl-C while sixty workers are starting their shells, at varied moments:
// a shell spawned while the interrupt is handled is killed as well. The
// shells ignore SIGINT, so only the runner's SIGKILL ends them. Shells that
// have not reached their `trap` yet die of the SIGINT themselves, and their
// workers must not report that as a failure that ends the run before the
// interrupt is handled (a loaded machine makes that likely).
TEST(InterruptE2e, CtrlCWhileManyShellsStartLeavesNoneAlive) {
  constexpr int k_tasks = 60;
  constexpr int k_trials = 20;
  std::string marker = unique_marker();
  std::string toml;
  std::vector<std::string> args = {"run"};
  for (int i = 0; i < k_tasks; ++i) {
    std::string name = "t" + std::to_string(i);
    toml += "[tasks." + name + "]\ncmd = \"trap '' INT && exec sleep 30 " + marker + "\"\n";
    args.push_back(name);
  }
  args.insert(args.end(), {"-w", std::to_string(k_tasks)});
  testing::TempDir project({{"vortan.toml", toml}});

  for (int trial = 0; trial < k_trials; ++trial) {
    auto delay = std::chrono::milliseconds(5 + 7 * trial);
    SCOPED_TRACE("SIGINT after " + std::to_string(delay.count()) + " ms");
    Interrupted r = run_and_interrupt(project, args, marker, {}, delay);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_TRUE(r.survivors.empty()) << r.survivors.size() << " shell(s) survived";
  }
}

TEST(InterruptE2e, CtrlCWhileWatchWaitsForChangesExits130) {
  std::string marker = unique_marker();
  testing::TempDir project(
      {{"vortan.toml", "[tasks.quick]\ncmd = \"echo " + marker + "\"\ninputs = [\"a.txt\"]\n"},
       {"a.txt", "a\n"}});

  Interrupted r = run_and_interrupt(project, {"watch", "quick"}, marker);

  EXPECT_EQ(r.status, 130) << r.out << r.err;
  std::string tail = std::string(k_announcement) + k_confirmation;
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

}  // namespace
}  // namespace vortan
