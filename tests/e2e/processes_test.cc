// What a run leaves in the process table: nothing a task started outlives
// the run (its background jobs, the children that left its group, after a
// signal or a `kill -9` of the runner), unless the task is a daemon; a
// suspended run suspends its tasks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/background_process.h"
#include "testing/process_table.h"
#include "testing/pty.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;

// The state letter of `pid` in /proc ('R', 'S', 'T' stopped, 'Z'); nullopt
// when there is no such process.
std::optional<char> state_of(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return std::nullopt;
  }
  return stat[close + 2];
}

bool alive(pid_t pid) {
  std::optional<char> state = state_of(pid);
  return state && *state != 'Z' && *state != 'X';
}

// The process id a task wrote to `file`, once it is there; -1 if never.
pid_t pid_in(const testing::TempDir& project, const std::string& file) {
  pid_t pid = -1;
  BackgroundProcess::wait_until(
      [&] {
        pid = std::atoi(testing::read_file((project / file).string()).c_str());
        return pid > 0;
      },
      20000ms);
  return pid;
}

using testing::processes_in;

testing::RunOptions in(const testing::TempDir& project) {
  return {.cwd = project.path(), .env = {}, .stdin_text = {}, .timeout = 60000ms};
}

// Each process's id, state and command line, for a failure message.
std::string describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    std::string cmdline = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    text += "\n  " + std::to_string(pid) + " " + std::string(1, state_of(pid).value_or('?')) + " " +
            cmdline;
  }
  return text;
}

void kill_all(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
}

// A task whose command starts a `sleep 30` in the background through `how`
// (`setsid`, `nohup`), has it write its pid to `bg.pid`, and waits for that
// file before it goes on with `then`.
std::string leaving(const std::string& how, const std::string& then) {
  return "[tasks.t]\ncmd = '''" + how +
         " sh -c 'echo $$ > bg.pid; exec sleep 30' & while [ ! -s bg.pid ]; do sleep 0.02; "
         "done; " +
         then + "'''\n";
}

struct LeftCase {
  const char* name;
  std::string toml;
  int status;
};

// Whatever the task left behind, in its group or out of it, is gone by the
// time vortan has ended, however the task ended.
TEST(LeftoversE2e, NothingATaskStartsOutlivesIt) {
  const LeftCase cases[] = {
      {"a background job of a task that succeeds", leaving("", "true"), 0},
      {"a background job of a task that fails", leaving("", "exit 3"), 3},
      {"a background job of a task that times out", leaving("", "sleep 31") + "timeout = 1\n", 124},
      {"a child in a session of its own", leaving("setsid", "true"), 0},
      {"a double fork",
       "[tasks.t]\ncmd = '''(sh -c 'echo $$ > bg.pid; exec sleep 30' &); while [ ! -s bg.pid ]; "
       "do sleep 0.02; done'''\n",
       0},
      {"a nohup child", leaving("nohup", "true"), 0},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir project({{"vortan.toml", c.toml}});
    BackgroundProcess vortan(testing::vortan_binary(), {"run", "t"}, in(project));
    ASSERT_TRUE(vortan.started());
    std::optional<int> status = vortan.wait_exit(40000ms);
    ASSERT_TRUE(status) << vortan.out() << vortan.err();
    pid_t left = std::atoi(testing::read_file((project / "bg.pid").string()).c_str());
    std::vector<pid_t> in_project = processes_in(project.path());
    EXPECT_GT(left, 0);
    EXPECT_FALSE(alive(left)) << "the sleep outlived the run";
    EXPECT_TRUE(in_project.empty()) << in_project.size() << " process(es) outlived the run";
    kill_all(in_project);
    kill_all({left});
    EXPECT_EQ(*status, c.status) << vortan.out() << vortan.err();
  }
}

// A daemon's service stays and is named in the summary; it runs again on the
// next run, never skipped as cached, and a `kill -9` of vortan while the
// daemon's command runs still takes the command with it.
TEST(LeftoversE2e, ADaemonsServiceStaysAndIsListed) {
  testing::TempDir project(
      {{"vortan.toml",
        std::string("[tasks.serve]\ncmd = '''sh -c 'echo $$ >> bg.pid; exec sleep 30' & "
                    "while [ ! -s bg.pid ]; do sleep 0.02; done'''\ndaemon = true\n"
                    "inputs = [\"vortan.toml\"]\noutputs = [\"bg.pid\"]\n")}});
  std::vector<pid_t> started;
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove(project / "bg.pid");
    testing::RunOutput r = testing::run_vortan({"run", "serve"}, in(project));
    pid_t service = std::atoi(testing::read_file((project / "bg.pid").string()).c_str());
    started.push_back(service);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(alive(service)) << "round " << round;
    EXPECT_NE(r.out.find("ℹ Left running: serve (pid " + std::to_string(service) + ")"),
              std::string::npos)
        << r.out;
  }
  kill_all(started);
}

// `kill -9` of vortan: the tasks' shells die with it, and what they started
// (in their groups, or in a session of their own) goes too.
TEST(LeftoversE2e, KillingVortanOutrightTakesItsTasksAlong) {
  testing::TempDir project(
      {{"vortan.toml",
        std::string(
            "[tasks.a]\ncmd = '''sleep 30 & echo $! > a.pid; setsid sh -c 'echo $$ > s.pid; exec "
            "sleep 30' & wait'''\n[tasks.b]\ncmd = '''echo $$ > b.pid; sleep 30'''\n")}});
  BackgroundProcess vortan(testing::vortan_binary(), {"run", "a", "b", "-w", "2"}, in(project));
  ASSERT_TRUE(vortan.started());
  std::vector<pid_t> pids = {pid_in(project, "a.pid"), pid_in(project, "s.pid"),
                             pid_in(project, "b.pid")};
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0) << vortan.out() << vortan.err();
  }
  vortan.send_signal_to_program(SIGKILL);
  ASSERT_TRUE(vortan.wait_exit(20000ms));
  bool gone = BackgroundProcess::wait_until(
      [&] { return !alive(pids[0]) && !alive(pids[1]) && !alive(pids[2]); }, 20000ms);
  EXPECT_TRUE(gone) << alive(pids[0]) << alive(pids[1]) << alive(pids[2]);
  kill_all(pids);
  kill_all(processes_in(project.path()));
}

// A signal to vortan while a lone task (in a group of its own) runs a
// grandchild that outlives the task's shell: both are stopped, and reaped by
// vortan, before it ends.
TEST(LeftoversE2e, AnEndSignalReachesALoneTasksGrandchild) {
  const std::pair<int, int> signals[] = {{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}};
  for (auto [signal, status] : signals) {
    SCOPED_TRACE(signal);
    testing::TempDir project(
        {{"vortan.toml",
          std::string("[tasks.t]\ncmd = '''sh -c 'echo $$ > g.pid; exec sleep 30'; true'''\n")}});
    BackgroundProcess vortan(testing::vortan_binary(), {"run", "t"}, in(project));
    pid_t grandchild = pid_in(project, "g.pid");
    ASSERT_GT(grandchild, 0) << vortan.out() << vortan.err();
    auto start = std::chrono::steady_clock::now();
    vortan.send_signal_to_program(signal);
    std::optional<int> ended = vortan.wait_exit(20000ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, status) << vortan.out();
    // Far below the 10 s grace period, which only a process that ignores
    // the signal (or one nobody reaps) waits out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(alive(grandchild));
    kill_all({grandchild});
  }
}

// A failure stops a sibling whose shell has a child: vortan reaps it rather
// than waiting for someone else to, and sleeps while it waits.
TEST(LeftoversE2e, StoppingASiblingIsQuickAndIdle) {
  testing::TempDir project(
      {{"vortan.toml",
        std::string(
            "[tasks.slow]\ncmd = '''sleep 30 & echo $! > bg.pid; sleep 31'''\n"
            "[tasks.bad]\ncmd = '''while [ ! -s bg.pid ]; do sleep 0.02; done; exit 4'''\n")}});
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  auto start = std::chrono::steady_clock::now();
  testing::RunOutput r = testing::run_vortan({"run", "slow", "bad", "-w", "2"}, in(project));
  auto wall = std::chrono::steady_clock::now() - start;
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  pid_t left = std::atoi(testing::read_file((project / "bg.pid").string()).c_str());
  EXPECT_FALSE(alive(left));
  kill_all({left});
  auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  // Bounds far above what it takes and far below the 30 s the orphan would
  // live, or a spinning wait.
  EXPECT_LT(wall, 15s);
  EXPECT_LT(cpu(after) - cpu(before), 1500ms);
}

// The number of ticks a task has written so far.
std::size_t ticks(const testing::TempDir& project) {
  return testing::read_file((project / "ticks").string()).size();
}

constexpr const char* k_ticking =
    "[tasks.tick]\ncmd = '''while :; do printf . >> ticks; sleep 0.1; done'''\n"
    "[tasks.other]\ncmd = '''sleep 30 & wait'''\n";

// Stopped, vortan's tasks stop with it (no tick comes) and resume with it.
// `stop` stops vortan; `resume` continues it.
void expect_ticks_follow(const testing::TempDir& project, pid_t vortan,
                         const std::function<void()>& stop, const std::function<void()>& resume) {
  ASSERT_TRUE(BackgroundProcess::wait_until([&] { return ticks(project) >= 3; }, 20000ms));
  stop();
  ASSERT_TRUE(BackgroundProcess::wait_until([&] { return state_of(vortan) == 'T'; }, 20000ms));
  std::vector<pid_t> tasks = processes_in(project.path());
  EXPECT_FALSE(tasks.empty());
  ASSERT_TRUE(BackgroundProcess::wait_until(
      [&] {
        for (pid_t pid : processes_in(project.path())) {
          // A shell caught in vfork waits ('D') for a child that is
          // stopped before its exec: it cannot run either.
          std::optional<char> state = state_of(pid);
          if (state != 'T' && state != 'D') {
            return false;
          }
        }
        return true;
      },
      20000ms))
      << "a task kept running while vortan was stopped: " << describe(processes_in(project.path()));
  std::size_t stopped_at = ticks(project);
  // Long enough for several ticks, were the task running.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(ticks(project), stopped_at);
  resume();
  EXPECT_TRUE(
      BackgroundProcess::wait_until([&] { return ticks(project) >= stopped_at + 3; }, 20000ms));
  EXPECT_NE(state_of(vortan), 'T');
}

TEST(JobControlE2e, TstpAndContToVortanStopAndResumeItsTasks) {
  testing::TempDir project({{"vortan.toml", std::string(k_ticking)}});
  BackgroundProcess vortan(testing::vortan_binary(), {"run", "tick", "other", "-w", "2"},
                           in(project));
  ASSERT_TRUE(vortan.started());
  expect_ticks_follow(
      project, vortan.pid(), [&] { vortan.send_signal_to_program(SIGTSTP); },
      [&] { vortan.send_signal_to_program(SIGCONT); });
  vortan.send_signal_to_program(SIGTERM);
  EXPECT_EQ(vortan.wait_exit(20000ms), 143) << vortan.out() << vortan.err();
  std::vector<pid_t> left = processes_in(project.path());
  EXPECT_TRUE(left.empty());
  kill_all(left);
}

// A time limit counts the time the run ran, not the time it was stopped.
TEST(JobControlE2e, TimeStoppedDoesNotCountAgainstATimeout) {
  testing::TempDir project(
      {{"vortan.toml",
        std::string("[tasks.t]\ncmd = \"touch started; sleep 1; touch done\"\ntimeout = 3\n")}});
  BackgroundProcess vortan(testing::vortan_binary(), {"run", "t"}, in(project));
  ASSERT_TRUE(BackgroundProcess::wait_until(
      [&] { return std::filesystem::exists(project / "started"); }, 20000ms));
  vortan.send_signal_to_program(SIGTSTP);
  ASSERT_TRUE(
      BackgroundProcess::wait_until([&] { return state_of(vortan.pid()) == 'T'; }, 20000ms));
  // Longer than the whole time limit.
  std::this_thread::sleep_for(3500ms);
  vortan.send_signal_to_program(SIGCONT);
  EXPECT_EQ(vortan.wait_exit(20000ms), 0) << vortan.out() << vortan.err();
  EXPECT_TRUE(std::filesystem::exists(project / "done"));
}

// Ctrl-Z at a terminal: typed while vortan draws the progress bar (parallel
// tasks) or while a lone task holds the terminal, which gets the key itself.
// After the resume the bar is drawn again, and a lone task gets the terminal
// back (it reads what is typed next).
TEST(JobControlE2e, CtrlZAtATerminalStopsTheTasksAndResumeRestoresThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* after_resume;  // raw output expected after the resume
  };
  const Case cases[] = {
      {"parallel tasks under the progress bar", {"run", "tick", "other", "-w", "2"}, "0/2"},
      {"a lone task holding the terminal", {"run", "reader"}, "read: hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir project(
        {{"vortan.toml", std::string(k_ticking) +
                             "[tasks.reader]\ncmd = '''(while :; do printf . >> ticks; sleep 0.1; "
                             "done) & read line; echo \"read: $line\"; kill $!'''\n"}});
    auto vortan = testing::PtyProcess::start_vortan(
        c.args, {.cwd = project.path(), .env = {}, .rows = 24, .columns = 80});
    ASSERT_TRUE(vortan);
    std::size_t resumed_at = 0;
    expect_ticks_follow(
        project, vortan->pid(), [&] { vortan->write("\x1a"); },
        [&] {
          vortan->wait_until([] { return false; }, 100ms);
          resumed_at = vortan->output().size();
          ::kill(vortan->pid(), SIGCONT);
        });
    if (std::string(c.after_resume).starts_with("read")) {
      vortan->write("hello\r");
    }
    EXPECT_TRUE(vortan->wait_until(
        [&] { return vortan->output().find(c.after_resume, resumed_at) != std::string::npos; },
        20000ms))
        << vortan->output();
    ::kill(vortan->pid(), SIGTERM);
    vortan->wait_exit(20000ms);
    std::vector<pid_t> left = processes_in(project.path());
    EXPECT_TRUE(left.empty());
    kill_all(left);
  }
}

}  // namespace
}  // namespace vortan
