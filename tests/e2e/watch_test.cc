// `vortan watch` against real projects: the program runs in the background
// while the test edits files, and the tasks append their name to a log
// beside the project (outside it, so the log itself is never a change).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "testing/background_process.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;

// Only a failing test waits this long.
constexpr auto k_patience = 30s;

const std::string k_started = "Precision Watch active. Waiting for changes...";
const std::string k_rerun = "🔄 Changes detected. Re-running affected tasks...";
// Printed once a run has ended and the watch is idle again.
const std::string k_idle = "Watching for changes... (Ctrl-C to stop)";
const std::string k_reload = "⚙️ Configuration change detected. Reloading...";
const std::string k_reloaded = "Config reloaded successfully.";
const std::string k_still_watching = "ℹ Watching for changes... (Ctrl-C to stop)";

// Whether every thread of `pid` is stopped (a stop signal reaches each
// thread on its own way back from the kernel).
bool all_threads_stopped(pid_t pid) {
  std::error_code error;
  fs::directory_iterator threads("/proc/" + std::to_string(pid) + "/task", error);
  if (error) {
    return false;
  }
  for (const fs::directory_entry& thread : threads) {
    std::string stat = testing::read_file(thread.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
      return false;
    }
  }
  return true;
}

// A task that appends its name to ../runs.log.
std::string task(const std::string& name, const std::string& inputs) {
  return "[tasks." + name + "]\ncmd = \"echo " + name + " >> ../runs.log\"\ninputs = " + inputs +
         "\n\n";
}

class WatchE2e : public ::testing::Test {
 protected:
  fs::path project() const { return dir_ / "proj"; }

  void write(const std::string& relative, const std::string& contents) {
    dir_.write("proj/" + relative, contents);
  }

  // Saves the way editors do: the whole file appears at once, so a polling
  // watcher never sees it half written.
  void save(const std::string& relative, const std::string& contents) {
    dir_.write("saving", contents);
    fs::rename(dir_ / "saving", project() / relative);
  }

  std::vector<std::string> runs() const {
    std::istringstream log(dir_.read("runs.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // Waits until the log holds `count` runs.
  bool wait_for_runs(std::size_t count) const {
    return BackgroundProcess::wait_until([&] { return runs().size() >= count; }, k_patience);
  }

  std::unique_ptr<BackgroundProcess> start_watch(
      const std::vector<std::string>& tasks, const std::vector<std::string>& options_after = {}) {
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), tasks.begin(), tasks.end());
    args.insert(args.end(), options_after.begin(), options_after.end());
    testing::RunOptions options;
    options.cwd = project();
    auto process = std::make_unique<BackgroundProcess>(testing::vortan_binary(), args, options);
    EXPECT_TRUE(process->started());
    EXPECT_TRUE(process->wait_for_out(k_started, k_patience)) << process->err();
    return process;
  }

  testing::TempDir dir_;
};

TEST_F(WatchE2e, RunsOnceThenOnceMoreAfterABurstOfSavesAndEndsOnInterrupt) {
  write("vortan.toml", task("test", R"(["src/"])") + task("docs", R"(["./docs", "docs/**/*.md"])") +
                           task("lint", R"(["."])"));
  write("src/app.py", "v = 0\n");
  write("docs/guide/intro.md", "# Guide\n");
  auto watch = start_watch({"test", "docs"});

  ASSERT_TRUE(wait_for_runs(2)) << watch->out() << watch->err();
  // The first run has ended: a save while it still stored its results
  // would be a change of its own, seen after it.
  ASSERT_TRUE(watch->wait_for_out(k_idle, k_patience)) << watch->out() << watch->err();

  // Saves closer together than the quiet period form one batch. The watch
  // is held stopped while they are made, so that all of them are waiting
  // when it goes on, however loaded the machine: written back to back, a
  // descheduled test could still stretch them past the quiet period (the
  // period itself is tested on a fake clock beside the debouncer).
  watch->send_signal_to_program(SIGSTOP);
  ASSERT_TRUE(
      BackgroundProcess::wait_until([&] { return all_threads_stopped(watch->pid()); }, k_patience));
  for (int save = 1; save <= 5; ++save) {
    write("src/app.py", "v = " + std::to_string(save) + "\n");
  }
  watch->send_signal_to_program(SIGCONT);
  ASSERT_TRUE(wait_for_runs(3)) << watch->out() << watch->err();
  EXPECT_EQ(runs()[2], "test");
  ASSERT_TRUE(watch->wait_for_out(k_idle, k_patience, 2)) << watch->out() << watch->err();

  // Changes are handled in order, so any further run caused by the burst
  // would come before this one.
  write("docs/guide/intro.md", "# Guide, edited\n");
  ASSERT_TRUE(wait_for_runs(4)) << watch->out() << watch->err();
  std::vector<std::string> all = runs();
  std::sort(all.begin(), all.begin() + 2);
  EXPECT_EQ(all, (std::vector<std::string>{"docs", "test", "test", "docs"}))
      << "lint covers every change but was not requested";
  EXPECT_TRUE(watch->wait_for_out(k_rerun, k_patience, 2));
  EXPECT_FALSE(watch->wait_for_out(k_rerun, 0ms, 3));
  EXPECT_EQ(watch->err().find("Watch error"), std::string::npos) << watch->err();

  watch->send_signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(k_patience), 130);
  EXPECT_NE(watch->out().find("Shutdown signal received!"), std::string::npos) << watch->out();
}

TEST_F(WatchE2e, MissingTaskIsIgnoredAndTheRunnersOwnFilesAreNoChange) {
  // "all" watches the whole project, where each successful run writes its
  // fingerprint under .vortan; that write must not count as a change.
  write("vortan.toml", task("all", R"(["."])"));
  write("src/a.py", "a = 0\n");
  auto watch = start_watch({"all", "ghost"});

  // The first run fails on the unknown name, and watching goes on quietly.
  write("src/a.py", "a = 1\n");
  ASSERT_TRUE(wait_for_runs(1)) << watch->out() << watch->err();
  // Long enough for a change caused by that run's fingerprint to be handled.
  std::this_thread::sleep_for(1s);
  write("src/a.py", "a = 2\n");
  ASSERT_TRUE(wait_for_runs(2)) << watch->out() << watch->err();

  EXPECT_EQ(runs(), (std::vector<std::string>{"all", "all"}));
  EXPECT_TRUE(watch->wait_for_out(k_rerun, k_patience, 2));
  EXPECT_FALSE(watch->wait_for_out(k_rerun, 0ms, 3)) << watch->out();
  EXPECT_EQ(watch->out().find("ghost"), std::string::npos) << watch->out();
  EXPECT_EQ(watch->err().find("ghost"), std::string::npos) << watch->err();
}

TEST_F(WatchE2e, ConfigurationChangeReloadsAndABrokenOneKeepsThePrevious) {
  const std::string cfg = task("cfg", R"(["vortan.toml"])");
  write("vortan.toml", task("test", R"(["src/"])") + cfg);
  write("src/a.py", "");
  write("lib/util.py", "u = 0\n");
  auto watch = start_watch({"test", "cfg"});
  ASSERT_TRUE(wait_for_runs(2)) << watch->out() << watch->err();

  // The new configuration adds an input to `test`: it is watched and used at
  // once. `cfg` reads the file itself and runs again.
  save("vortan.toml", task("test", R"(["src/", "lib/"])") + cfg);
  ASSERT_TRUE(watch->wait_for_out(k_reloaded, k_patience)) << watch->out() << watch->err();
  ASSERT_TRUE(wait_for_runs(3));
  EXPECT_EQ(runs()[2], "cfg");
  write("lib/util.py", "u = 1\n");
  ASSERT_TRUE(wait_for_runs(4)) << watch->out() << watch->err();
  EXPECT_EQ(runs()[3], "test");

  // A configuration that does not load is announced but leaves the last
  // good one in force: lib/ still counts for `test`.
  save("vortan.toml", "[tasks.test\n");
  ASSERT_TRUE(watch->wait_for_out(k_reload, k_patience, 2)) << watch->out();
  ASSERT_TRUE(watch->wait_for_out(k_rerun, k_patience, 3)) << watch->out();
  write("lib/util.py", "u = 2\n");
  EXPECT_TRUE(watch->wait_for_out(k_rerun, k_patience, 4)) << watch->out();
  EXPECT_FALSE(watch->wait_for_out(k_reloaded, 0ms, 2)) << watch->out();
}

// Glob inputs are watched through their fixed directory and matched as the
// fingerprint matches them; a failing run ends that batch, not watching.
TEST_F(WatchE2e, GlobInputsReRunAndAFailingTaskKeepsWatching) {
  write(".git/HEAD", "");
  write(".gitignore", "src/gen/\n");
  write("vortan.toml",
        "[tasks.test]\ncmd = \"echo test >> ../runs.log; test ! -e ../fail\"\n"
        "inputs = [\"src/**/*.py\"]\n\n" +
            task("probe", R"(["probe.txt"])"));
  write("src/app/x.py", "x = 0\n");
  write("probe.txt", "0\n");
  auto watch = start_watch({"test", "probe"});
  ASSERT_TRUE(wait_for_runs(2)) << watch->out() << watch->err();
  ASSERT_TRUE(watch->wait_for_out(k_still_watching, k_patience)) << watch->out();

  // The test fails: its report and the summary are printed, and watching
  // goes on.
  dir_.write("fail", "");
  write("src/app/x.py", "x = 1\n");
  ASSERT_TRUE(wait_for_runs(3)) << watch->out() << watch->err();
  ASSERT_TRUE(watch->wait_for_out(k_still_watching, k_patience, 2)) << watch->out();
  EXPECT_NE(watch->out().find("✗ test (exit code 1)"), std::string::npos) << watch->out();
  EXPECT_FALSE(watch->wait_exit(0ms).has_value());

  // Changes the fingerprint would not see (a hidden directory, an ignored
  // one, a file the glob does not match) run nothing. Changes are handled in
  // order, so once the batch of the probe's input, written after them, is
  // done, any run of `test` they caused has been logged (before the probe's,
  // or beside it when they came in one batch).
  std::filesystem::remove(dir_ / "fail");
  write("src/.cache/c.py", "");
  write("src/gen/g.py", "");
  write("src/app/notes.txt", "");
  write("probe.txt", "1\n");
  ASSERT_TRUE(watch->wait_for_out(k_still_watching, k_patience, 3)) << watch->out();
  std::vector<std::string> logged = runs();
  ASSERT_EQ(logged.size(), 4u) << watch->out();
  EXPECT_EQ(logged[3], "probe");

  // A new matching file does run it.
  write("src/app/new/y.py", "y = 0\n");
  ASSERT_TRUE(watch->wait_for_out(k_still_watching, k_patience, 4)) << watch->out();
  logged = runs();
  ASSERT_EQ(logged.size(), 5u) << watch->out();
  EXPECT_EQ(logged[4], "test");
  EXPECT_FALSE(watch->wait_for_out(k_rerun, 0ms, 4)) << watch->out();

  watch->send_signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(k_patience), 130);
}

// An editor or a checkout may delete the configuration file and create it
// again; a broken one prints its load error once and watching goes on.
TEST_F(WatchE2e, ConfigurationDeletedCreatedAgainOrBrokenKeepsWatching) {
  const std::string cfg = task("cfg", R"(["vortan.toml"])");
  write("vortan.toml", cfg);
  auto watch = start_watch({"cfg"});
  ASSERT_TRUE(wait_for_runs(1)) << watch->out() << watch->err();

  std::filesystem::remove(project() / "vortan.toml");
  ASSERT_TRUE(watch->wait_for_out(k_reload, k_patience)) << watch->out();
  std::this_thread::sleep_for(500ms);
  save("vortan.toml", cfg + "\n");
  ASSERT_TRUE(watch->wait_for_out(k_reloaded, k_patience)) << watch->out() << watch->err();
  ASSERT_TRUE(wait_for_runs(2)) << watch->out() << watch->err();
  ASSERT_TRUE(watch->wait_for_out(k_still_watching, k_patience, 3)) << watch->out();

  save("vortan.toml", "[tasks.cfg\n");
  ASSERT_TRUE(BackgroundProcess::wait_until(
      [&] { return watch->err().find("TOML parse error") != std::string::npos; }, k_patience))
      << watch->out() << watch->err();
  ASSERT_TRUE(watch->wait_for_out(k_still_watching, k_patience, 4)) << watch->out();
  std::string err = watch->err();
  auto first = err.find("TOML parse error");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("TOML parse error", first + 1), std::string::npos) << err;

  // Mended, it loads again.
  save("vortan.toml", cfg);
  ASSERT_TRUE(watch->wait_for_out(k_reloaded, k_patience, 2)) << watch->out() << watch->err();
  EXPECT_FALSE(watch->wait_exit(0ms).has_value());
}

bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

// A server that never ends by itself is stopped when its input changes and
// started again; the new one gets the port, so the old one was gone by then.
TEST_F(WatchE2e, AnEditRestartsARunningServer) {
  int port = testing::free_loopback_port();
  ASSERT_GT(port, 0);
  write("vortan.toml", "[tasks.serve]\ncmd = \"python3 -u -m http.server " + std::to_string(port) +
                           " --bind 127.0.0.1\"\ninputs = [\"src\"]\n");
  write("src/app.py", "v = 0\n");
  auto watch = start_watch({"serve"});
  ASSERT_TRUE(BackgroundProcess::wait_until([&] { return port_answers(port); }, k_patience))
      << watch->out() << watch->err();

  write("src/app.py", "v = 1\n");
  ASSERT_TRUE(watch->wait_for_out(k_rerun, k_patience)) << watch->out() << watch->err();
  ASSERT_TRUE(watch->wait_for_out("Serving HTTP", k_patience, 2)) << watch->out() << watch->err();
  EXPECT_TRUE(BackgroundProcess::wait_until([&] { return port_answers(port); }, k_patience));
  EXPECT_EQ(watch->err().find("Address already in use"), std::string::npos) << watch->err();

  watch->send_signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(k_patience), 130);
  EXPECT_FALSE(port_answers(port)) << "the server outlived watch";
}

// A server without inputs of its own restarts when an input of a task it
// depends on changes: the dependency runs first, then the server, on the
// port the old one gave up.
TEST_F(WatchE2e, AnEditOfADependencysInputRestartsTheServer) {
  int port = testing::free_loopback_port();
  ASSERT_GT(port, 0);
  write("vortan.toml",
        task("migrate", R"(["settings.py"])") +
            "[tasks.serve]\ncmd = \"echo serve >> ../runs.log; exec python3 -u -m http.server " +
            std::to_string(port) + " --bind 127.0.0.1\"\ndepends_on = [\"migrate\"]\n");
  write("settings.py", "DEBUG = True\n");
  auto watch = start_watch({"serve"});
  ASSERT_TRUE(wait_for_runs(2)) << watch->out() << watch->err();
  ASSERT_TRUE(BackgroundProcess::wait_until([&] { return port_answers(port); }, k_patience))
      << watch->out() << watch->err();

  save("settings.py", "DEBUG = False\n");
  ASSERT_TRUE(wait_for_runs(4)) << watch->out() << watch->err();
  EXPECT_EQ(runs(), (std::vector<std::string>{"migrate", "serve", "migrate", "serve"}));
  ASSERT_TRUE(watch->wait_for_out("Serving HTTP", k_patience, 2)) << watch->out() << watch->err();
  EXPECT_TRUE(BackgroundProcess::wait_until([&] { return port_answers(port); }, k_patience));
  EXPECT_NE(watch->out().find("⊘ serve (cancelled)"), std::string::npos) << watch->out();
  EXPECT_EQ(watch->err().find("Address already in use"), std::string::npos) << watch->err();

  watch->send_signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(k_patience), 130);
  EXPECT_FALSE(port_answers(port)) << "the server outlived watch";
}

// An input directory deleted and created again is watched again: a file
// written into the new one re-runs the task.
TEST_F(WatchE2e, AnInputRootDeletedAndCreatedAgainIsWatchedAgain) {
  write("vortan.toml", task("gen", R"(["gen"])"));
  write("gen/a.txt", "a\n");
  auto watch = start_watch({"gen"}, {"-w", "1"});
  ASSERT_TRUE(wait_for_runs(1)) << watch->out() << watch->err();

  fs::remove_all(project() / "gen");
  fs::create_directory(project() / "gen");
  ASSERT_TRUE(wait_for_runs(2)) << watch->out() << watch->err();
  ASSERT_TRUE(watch->wait_for_out(k_still_watching, k_patience, 2));

  write("gen/b.txt", "b\n");
  EXPECT_TRUE(wait_for_runs(3)) << watch->out() << watch->err();

  watch->send_signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(k_patience), 130);
}

}  // namespace
}  // namespace vortan
