// Ctrl-C during a run: the runner announces the shutdown, kills the task
// commands it started and ends with status 130.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/background_process.h"
#include "testing/process_table.h"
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
                              std::optional<std::chrono::milliseconds> delay = std::nullopt,
                              bool twice = false) {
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
    if (twice) {
      // A second Ctrl-C does not wait for the grace period.
      std::this_thread::sleep_for(300ms);
      ::kill(-pid, SIGINT);
    }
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

struct CtrlCCase {
  const char* name;
  const char* command;  // "MARK" stands for the unique marker
  std::vector<std::string> options;
};

class CtrlCDuringARunE2e : public ::testing::TestWithParam<CtrlCCase> {};

INSTANTIATE_TEST_SUITE_P(Commands, CtrlCDuringARunE2e,
                         ::testing::Values(CtrlCCase{"long_command", "sleep 60 MARK", {}},
                                           // The registered process ignores SIGINT: only the
                                           // runner's SIGKILL, after the (shortened) grace
                                           // period, can end it.
                                           CtrlCCase{"command_immune_to_SIGINT",
                                                     "true && trap '' INT && exec sleep 60 MARK",
                                                     {"--stop-grace", "300"}}),
                         [](const ::testing::TestParamInfo<CtrlCCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(CtrlCDuringARunE2e, KillsTheTaskAndExits130) {
  const CtrlCCase& c = GetParam();
  std::string marker = unique_marker();
  std::string command = c.command;
  command.replace(command.find("MARK"), 4, marker);
  testing::TempDir project({{"vortan.toml", "[tasks.slow]\ncmd = \"" + command + "\"\n"}});
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"run", "slow"});

  Interrupted r = run_and_interrupt(project, args, marker);

  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.out.find(k_announcement), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(k_confirmation), std::string::npos) << r.out;
  EXPECT_LT(r.out.find(k_announcement), r.out.find(k_confirmation)) << r.out;
  EXPECT_TRUE(r.survivors.empty()) << r.survivors.size() << " task process(es) survived";
}

// Ctrl-C while sixty workers are starting their shells, at varied moments:
// a shell spawned while the interrupt is handled is killed as well. The
// shells ignore SIGINT, so only the runner's SIGKILL ends them, at once after
// a second Ctrl-C. Shells that
// have not reached their `trap` yet die of the SIGINT themselves, and their
// workers must not report that as a failure that ends the run before the
// interrupt is handled (a loaded machine makes that likely). Each moment is a
// test of its own (the parameter is the trial: SIGINT 5 + 7 * trial ms after
// the start).
class CtrlCWhileManyShellsStartE2e : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Moments, CtrlCWhileManyShellsStartE2e, ::testing::Range(0, 20));

TEST_P(CtrlCWhileManyShellsStartE2e, LeavesNoneAlive) {
  constexpr int k_tasks = 60;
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

  auto delay = std::chrono::milliseconds(5 + 7 * GetParam());
  SCOPED_TRACE("SIGINT after " + std::to_string(delay.count()) + " ms");
  Interrupted r = run_and_interrupt(project, args, marker, {}, delay, true);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(r.survivors.empty()) << r.survivors.size() << " shell(s) survived";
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

namespace vortan {
namespace {

using namespace std::chrono_literals;

using testing::processes_in;

// How a run that must end clean is driven.
struct CleanCase {
  const char* name;
  const char* toml;
  std::vector<std::string> args;
  // Files the tasks create once running (after starting their background
  // jobs); the signal waits for all of them.
  std::vector<std::string> started;
  int signal = 0;  // 0: none; else sent to vortan's process alone
  int status;
  std::vector<std::string> out_has;
  // Files that must not exist afterwards (a cut-off task's late writes).
  std::vector<std::string> absent;
  std::vector<std::string> present;
};

// Each run ends with nothing it started left alive: the task commands, their
// background jobs and their workers are stopped and waited for before
// vortan exits, whatever ended the run. One test per case, so that ctest runs
// them side by side.
constexpr const char* k_two_sleepers =
    "[tasks.a]\ncmd = \"sleep 30 & touch a.started; sleep 31; echo late > a.txt\"\n"
    "[tasks.b]\ncmd = \"sleep 32 & touch b.started; wait\"\n";
const CleanCase k_clean_cases[] = {
    {.name = "a failure stops a running sibling and its background job",
     .toml = "[tasks.slow]\ncmd = \"touch slow.started; sleep 30 & sleep 7; echo done > "
             "slow.txt\"\n[tasks.bad]\ncmd = \"sleep 0.5; exit 3\"\n",
     .args = {"run", "slow", "bad", "-w", "2"},
     .started = {},
     .status = 3,
     .out_has = {"✗ bad (exit code 3)", "⊘ slow (cancelled)", "1 failed, 1 cancelled"},
     .absent = {"slow.txt"},
     .present = {}},
    {.name = "a sibling that ignores SIGTERM is killed after the grace period",
     .toml = "[tasks.stubborn]\ncmd = \"trap '' TERM; touch s.started; sleep 40; echo done > "
             "s.txt\"\n[tasks.bad]\ncmd = \"sleep 0.5; exit 5\"\n",
     .args = {"--stop-grace", "300", "run", "stubborn", "bad", "-w", "2"},
     .started = {},
     .status = 5,
     .out_has = {"⊘ stubborn (cancelled)"},
     .absent = {"s.txt"},
     .present = {}},
    {.name = "SIGTERM",
     .toml = k_two_sleepers,
     .args = {"run", "a", "b", "-w", "2"},
     .started = {"a.started", "b.started"},
     .signal = SIGTERM,
     .status = 143,
     .out_has = {"✔ Cleanup complete. Exiting."},
     .absent = {"a.txt"},
     .present = {}},
    {.name = "SIGHUP",
     .toml = k_two_sleepers,
     .args = {"run", "a", "b", "-w", "2"},
     .started = {"a.started", "b.started"},
     .signal = SIGHUP,
     .status = 129,
     .out_has = {"✔ Cleanup complete. Exiting."},
     .absent = {"a.txt"},
     .present = {}},
    // A non-interactive shell starts its background jobs ignoring SIGINT:
    // they end by the SIGKILL after the (shortened) grace period.
    {.name = "SIGINT to vortan alone reaches the background jobs too",
     .toml = k_two_sleepers,
     .args = {"--stop-grace", "300", "run", "a", "b", "-w", "2"},
     .started = {"a.started", "b.started"},
     .signal = SIGINT,
     .status = 130,
     .out_has = {"✔ Cleanup complete. Exiting."},
     .absent = {"a.txt"},
     .present = {}},
    {.name = "SIGTERM to a single task writing to the terminal",
     .toml = k_two_sleepers,
     .args = {"run", "a"},
     .started = {"a.started"},
     .signal = SIGTERM,
     .status = 143,
     .out_has = {"✔ Cleanup complete. Exiting."},
     .absent = {"a.txt"},
     .present = {}},
    {.name = "a timeout",
     .toml = "[tasks.t]\ncmd = \"sleep 30 & sleep 31; echo late > t.txt\"\ntimeout = 1\n"
             "[tasks.other]\ncmd = \"true\"\n",
     .args = {"run", "t", "other", "-w", "2"},
     .started = {},
     .status = 124,
     .out_has = {"✗ t (timed out after 1s)"},
     .absent = {"t.txt"},
     .present = {}},
    // Long enough for the shell to have started both sleeps on a loaded
    // machine: a process still being forked when the limit strikes is
    // not yet in the process table the stop is aimed through.
    {.name = "a timeout of a single task writing to the terminal",
     .toml = "[tasks.t]\ncmd = \"sleep 30 & sleep 31; echo late > t.txt\"\ntimeout = 2\n",
     .args = {"run", "t"},
     .started = {},
     .status = 124,
     .out_has = {"✗ t (timed out after 2s)"},
     .absent = {"t.txt"},
     .present = {}},
    {.name = "keep-going runs the independent tasks and skips the dependents",
     .toml = "[tasks.lint]\ncmd = \"exit 2\"\n"
             "[tasks.types]\ncmd = \"exit 3\"\n"
             "[tasks.test]\ncmd = \"sleep 0.5; touch tested\"\n"
             "[tasks.deploy]\ncmd = \"touch deployed\"\ndepends_on = [\"lint\", \"test\"]\n",
     .args = {"run", "lint", "types", "test", "deploy", "-w", "3", "--keep-going"},
     .started = {},
     .status = 0,  // the first failure's code: checked below
     .out_has = {"⊘ deploy (not run: a dependency failed)", "2 failed, 1 not run", "Failed: "},
     .absent = {"deployed"},
     .present = {"tested"}},
};

// A gtest parameter name from a case's description: letters and digits, the
// rest as underscores.
std::string parameter_name(const char* description) {
  std::string name;
  for (const char* c = description; *c != '\0'; ++c) {
    bool alnum = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (alnum) {
      name += *c;
    } else if (name.empty() || name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

// Shown by gtest for a failing case.
void PrintTo(const CleanCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const CtrlCCase& c, std::ostream* out) { *out << c.name; }

class CleanEndCasesE2e : public ::testing::TestWithParam<CleanCase> {};

INSTANTIATE_TEST_SUITE_P(Runs, CleanEndCasesE2e, ::testing::ValuesIn(k_clean_cases),
                         [](const ::testing::TestParamInfo<CleanCase>& info) {
                           return parameter_name(info.param.name);
                         });

TEST_P(CleanEndCasesE2e, NothingOutlivesTheRun) {
  const CleanCase& c = GetParam();
  testing::TempDir project({{"vortan.toml", std::string(c.toml)}});
  testing::BackgroundProcess vortan(
      testing::vortan_binary(), c.args,
      testing::RunOptions{.cwd = project.path(), .env = {}, .stdin_text = {}, .timeout = 60000ms});
  ASSERT_TRUE(vortan.started());
  if (c.signal != 0) {
    bool running = testing::BackgroundProcess::wait_until(
        [&] {
          for (const std::string& file : c.started) {
            if (!std::filesystem::exists(project / file)) {
              return false;
            }
          }
          return true;
        },
        20000ms);
    ASSERT_TRUE(running) << vortan.out() << vortan.err();
    vortan.send_signal_to_program(c.signal);
  }
  std::optional<int> status = vortan.wait_exit(40000ms);
  ASSERT_TRUE(status.has_value()) << "vortan did not end\n" << vortan.out() << vortan.err();
  // What is left is looked for at once: nothing may still be on its way out.
  std::vector<pid_t> left = processes_in(project.path());
  std::string named;
  for (pid_t pid : left) {
    std::string line = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    named += "  " + std::to_string(pid) + ": " + line + "\n";
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) outlived vortan:\n"
                            << named << vortan.out();
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
  }
  if (c.status != 0) {
    EXPECT_EQ(*status, c.status) << vortan.out() << vortan.err();
  } else {
    EXPECT_TRUE(*status == 2 || *status == 3) << *status << vortan.out();
  }
  for (const std::string& text : c.out_has) {
    EXPECT_NE(vortan.out().find(text), std::string::npos) << text << "\n" << vortan.out();
  }
  // A cut-off task would have written these seconds later; once no
  // process of the run is left (any found above were killed), none can.
  EXPECT_TRUE(testing::BackgroundProcess::wait_until(
      [&] { return processes_in(project.path()).empty(); }, 10000ms));
  for (const std::string& file : c.absent) {
    EXPECT_FALSE(std::filesystem::exists(project / file)) << file;
  }
  for (const std::string& file : c.present) {
    EXPECT_TRUE(std::filesystem::exists(project / file)) << file;
  }
}

// Started with SIGINT ignored (a background job of a script), vortan still
// ends on one through its cleanup, as when started from a terminal.
TEST(InterruptE2e, SigintIgnoredAtStartStillEndsTheRun) {
  testing::TempDir project(
      {{"vortan.toml",
        std::string("[tasks.slow]\ncmd = \"touch slow.started; exec sleep 30\"\n")}});
  testing::BackgroundProcess vortan(
      "sh", {"-c", "trap '' INT; exec \"$0\" run slow", testing::vortan_binary()},
      testing::RunOptions{.cwd = project.path(), .env = {}, .stdin_text = {}, .timeout = 60000ms});
  ASSERT_TRUE(vortan.started());
  ASSERT_TRUE(testing::BackgroundProcess::wait_until(
      [&] { return std::filesystem::exists(project / "slow.started"); }, 20000ms))
      << vortan.out() << vortan.err();
  vortan.send_signal_to_program(SIGINT);
  EXPECT_EQ(vortan.wait_exit(40000ms), 130) << vortan.out() << vortan.err();
  EXPECT_NE(vortan.out().find("✔ Cleanup complete. Exiting."), std::string::npos) << vortan.out();
  EXPECT_TRUE(processes_in(project.path()).empty());
}

// Keep-going's exit status is that of the first failure received, and the
// summary names every failed task.
TEST(CleanEndE2e, KeepGoingExitsWithTheFirstFailureAndListsThemAll) {
  testing::TempDir project(
      {{"vortan.toml", std::string("[tasks.first]\ncmd = \"exit 2\"\n"
                                   "[tasks.later]\ncmd = \"sleep 0.5; exit 3\"\n")}});
  testing::RunOutput r =
      testing::run_vortan({"run", "first", "later", "-w", "2", "--keep-going"},
                          {.cwd = project.path(), .env = {}, .stdin_text = {}, .timeout = 60000ms});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("✗ later (exit code 3)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Failed: first, later\n"), std::string::npos) << r.out;
}

// Output that cannot be spilled to the temporary directory costs the output
// beyond what memory keeps, not the task: a warning names the task and the
// cause, and the run ends with the task's own outcome and its summary.
TEST(CleanEndE2e, OutputThatCannotBeSpilledIsAWarning) {
  testing::TempDir project(
      {{"vortan.toml", std::string("[tasks.big]\ncmd = \"head -c 6000000 /dev/zero\"\n"
                                   "[tasks.small]\ncmd = \"sleep 0.2\"\n")}});
  testing::TempDir small_tmp;
  const std::vector<std::string> run = {testing::vortan_binary(), "run", "big", "small", "-w", "2"};
  struct Case {
    const char* name;
    std::string tmpdir;
    std::vector<std::string> command;
    const char* cause;
  };
  std::vector<std::string> in_tmpfs = {
      "unshare",
      "-m",
      "sh",
      "-c",
      "mount -t tmpfs -o size=1m tmpfs \"$0\" || exit 99; exec \"$@\"",
      small_tmp.path().string()};
  in_tmpfs.insert(in_tmpfs.end(), run.begin(), run.end());
  const Case cases[] = {
      {"a temporary directory where no file can be made", "/proc", run,
       "No such file or directory"},
      {"a full temporary directory (a 1 MiB tmpfs)", small_tmp.path().string(), in_tmpfs,
       "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunOutput r =
        testing::run_program(c.command.front(), {c.command.begin() + 1, c.command.end()},
                             {.cwd = project.path(),
                              .env = {{"TMPDIR", c.tmpdir}},
                              .stdin_text = {},
                              .timeout = 60000ms});
    if (r.status == 99 || r.status == 127 || r.err.find("unshare") != std::string::npos) {
      std::cerr << "skipped: no tmpfs can be mounted here\n";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("⚠ Output of 'big' was cut short: ") + c.cause),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("✔ big (ok)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Summary:"), std::string::npos) << r.out;
    EXPECT_TRUE(processes_in(project.path()).empty());
  }
}

// Two vortan processes asked for one task at once: the second waits for the
// first and then finds its result in the cache, so the command runs once.
TEST(CleanEndE2e, ATaskRunningInAnotherProcessIsWaitedForAndRunsOnce) {
  testing::TempDir project({{"vortan.toml",
                             "[tasks.build]\ncmd = \"echo ran >> runs.txt; sleep 1.5\"\n"
                             "inputs = [\"src.txt\"]\n"},
                            {"src.txt", "x\n"}});
  testing::RunOptions options{
      .cwd = project.path(), .env = {}, .stdin_text = {}, .timeout = 60000ms};
  testing::BackgroundProcess first(testing::vortan_binary(), {"run", "build"}, options);
  ASSERT_TRUE(testing::BackgroundProcess::wait_until(
      [&] { return std::filesystem::exists(project / "runs.txt"); }, 20000ms));
  testing::RunOutput second = testing::run_vortan({"run", "build"}, options);
  std::optional<int> first_status = first.wait_exit(30000ms);

  ASSERT_TRUE(first_status.has_value());
  EXPECT_EQ(*first_status, 0) << first.out();
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("build is running in another vortan process"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("✔ build (cached)"), std::string::npos) << second.out;
  EXPECT_EQ(project.read("runs.txt"), "ran\n");
}

}  // namespace
}  // namespace vortan
