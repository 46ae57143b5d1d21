// Inputs far outside the everyday: huge texts, huge outputs, commands that
// leave children behind. Each must end in the right result or a clear error,
// never a signal or a hang.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::RunOutput;
using testing::TempDir;

RunOutput run_in(const TempDir& project, const std::vector<std::string>& args) {
  testing::RunOptions options;
  options.cwd = project.path();
  options.timeout = std::chrono::seconds(60);
  return testing::run_vortan(args, options);
}

// A cloned repository can hold links to devices where files belong: the
// project file is refused by name, an ignore file is skipped, and nothing
// hangs or fills the memory.
TEST(RobustnessE2e, ProjectFilesThatNeverEndAreRefused) {
  TempDir project;
  std::filesystem::create_symlink("/dev/zero", project.path() / "vortan.toml");
  RunOutput listing = run_in(project, {"tasks"});
  EXPECT_FALSE(listing.timed_out);
  EXPECT_EQ(listing.status, 1);
  EXPECT_NE((listing.out + listing.err).find("vortan.toml is not a regular file"),
            std::string::npos)
      << listing.out << listing.err;

  TempDir ignored({{"vortan.toml", "[tasks.lint]\ncmd = \"true\"\ninputs = [\"src/\"]\n"},
                   {"src/a.py", "x = 1\n"}});
  std::filesystem::create_symlink("/dev/zero", ignored.path() / ".ignore");
  RunOutput run = run_in(ignored, {"run", "lint"});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

RunOutput run_through_shell(const TempDir& project, const std::string& script) {
  testing::RunOptions options;
  options.cwd = project.path();
  options.timeout = std::chrono::seconds(60);
  return testing::run_program("sh", {"-c", script, "sh", testing::vortan_binary()}, options);
}

// A parent that ignored SIGCHLD, or left a low descriptor limit, must not
// turn a healthy run into an error.
TEST(RobustnessE2e, InheritedProcessStateDoesNotBreakARun) {
  std::string config = "[tasks.all]\ncmd = \"true\"\ndepends_on = [";
  for (int i = 0; i < 64; ++i) {
    config += (i ? ", \"t" : "\"t") + std::to_string(i) + "\"";
  }
  config += "]\n";
  for (int i = 0; i < 64; ++i) {
    config += "[tasks.t" + std::to_string(i) + "]\ncmd = \"sleep 0.2; echo out; echo err >&2\"\n";
  }
  TempDir project({{"vortan.toml", config}});
  RunOutput ignored = run_through_shell(project, "trap '' CHLD; exec \"$1\" run -w 4 t1");
  EXPECT_EQ(ignored.status, 0) << ignored.out << ignored.err;
  EXPECT_NE(ignored.out.find("✔ t1 (ok)"), std::string::npos) << ignored.out << ignored.err;

  RunOutput limited =
      run_through_shell(project, "ulimit -Sn 64 && ulimit -Hn 256 && exec \"$1\" run -w 64 all");
  EXPECT_EQ(limited.status, 0) << limited.out << limited.err;
  EXPECT_NE(limited.out.find("65 succeeded"), std::string::npos) << limited.out << limited.err;
}

// Configuration text never reaches the terminal as escape sequences: a task
// name or description from a cloned repository cannot set the window title,
// move the cursor or write the clipboard.
TEST(RobustnessE2e, EscapeSequencesFromConfigurationAreShownVisibly) {
  TempDir project(std::vector<std::pair<std::string, std::string>>{
      {"vortan.toml",
       "[tasks.\"evil\\u001b]0;owned\\u0007\"]\n"
       "cmd = \"true\"\n"
       "description = \"line\\nfake \\u001b]52;c;AAAA\\u0007\"\n"
       "inputs = [\"missing\\u001b[2J\"]\n"}});
  for (const auto& args : {std::vector<std::string>{"tasks"}, std::vector<std::string>{"graph"},
                           std::vector<std::string>{"doctor"},
                           std::vector<std::string>{"run", "--dry-run", "evil\x1b]0;owned\x07"},
                           std::vector<std::string>{"run", "evil\x1b]0;owned\x07"}}) {
    SCOPED_TRACE(args.front());
    RunOutput out = run_in(project, args);
    EXPECT_EQ((out.out + out.err).find('\x1b'), std::string::npos) << out.out << out.err;
    EXPECT_EQ((out.out + out.err).find('\x07'), std::string::npos);
    if (args.front() != "doctor") {  // the doctor names no task here
      EXPECT_NE((out.out + out.err).find("evil\\x1b]0;owned\\x07"), std::string::npos)
          << out.out << out.err;
    }
  }
  EXPECT_NE(run_in(project, {"tasks"}).out.find("line\\x0afake \\x1b]52;c;AAAA\\x07"),
            std::string::npos);
}

TEST(RobustnessE2e, FiveMegabyteDescriptionIsListedWhole) {
  const std::string description(std::size_t{5} * 1024 * 1024, 'd');
  TempDir project(
      {{"vortan.toml", "[tasks.big]\ncmd = \"true\"\ndescription = \"" + description + "\"\n"}});
  RunOutput listing = run_in(project, {"tasks"});
  ASSERT_EQ(listing.status, 0) << listing.err.substr(0, 300);
  EXPECT_FALSE(listing.timed_out);
  EXPECT_NE(listing.out.find("big"), std::string::npos);
  EXPECT_NE(listing.out.find(description), std::string::npos);

  RunOutput run = run_in(project, {"run", "big"});
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
}

// Two tasks write 3 MB each at once, one of them then fails: the runner keeps
// draining both pipes, and the failing task's output is shown whole.
TEST(RobustnessE2e, ThreeMegabytesOfOutputFromParallelTasks) {
  const std::size_t bytes = std::size_t{3} * 1024 * 1024;
  const std::string spew = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\\\0' ";
  TempDir project({{"vortan.toml", "[tasks.quiet]\ncmd = \"" + spew + "q\"\n" +
                                       "[tasks.loud]\ncmd = \"" + spew + "x; exit 4\"\n"}});
  RunOutput run = run_in(project, {"run", "quiet", "loud", "-w", "2"});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 4) << run.err.substr(0, 300);
  EXPECT_NE(run.out.find("(exit code 4)\n" + std::string(bytes, 'x')), std::string::npos);
  EXPECT_EQ(run.out.find(std::string(bytes + 1, 'x')), std::string::npos);
  // A successful task's captured output is not repeated.
  EXPECT_EQ(run.out.find("qqqq"), std::string::npos);
}

struct Measured {
  int status = -1;
  std::uint64_t out_bytes = 0;
  std::string out_squeezed;  // standard output with each run of NUL bytes as one
  long max_rss_kib = 0;      // of vortan and the commands it ran
};

// Runs vortan in `project`, counting its standard output as it streams by
// instead of keeping it, and measures its peak memory.
Measured run_measured(const TempDir& project, const std::vector<std::string>& args) {
  std::string binary = testing::vortan_binary();
  std::vector<std::string> argv_storage = {binary};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv = platform::exec_pointers(argv_storage);
  std::vector<std::string> env_storage = testing::child_environment({});
  std::vector<char*> envp;
  for (auto& e : env_storage) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string cwd = project.path().string();

  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Measured measured;
  std::vector<char> buffer(1 << 16);
  bool in_nul_run = false;
  while (true) {
    ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    measured.out_bytes += static_cast<std::uint64_t>(n);
    static const std::vector<char> zeros(1 << 16, '\0');
    if (in_nul_run && std::memcmp(buffer.data(), zeros.data(), static_cast<std::size_t>(n)) == 0) {
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      bool nul = buffer[static_cast<std::size_t>(i)] == '\0';
      if (!nul || !in_nul_run) {
        measured.out_squeezed += buffer[static_cast<std::size_t>(i)];
      }
      in_nul_run = nul;
    }
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  measured.max_rss_kib = usage.ru_maxrss;
  return measured;
}

// A failing task that prints a gigabyte has it shown whole while vortan stays
// small; a succeeding one that prints hundreds of megabytes has nothing shown.
TEST(RobustnessE2e, GigabyteOfOutputFromAFailingTaskIsShownWholeInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // An instrumented program is many times slower per byte and its runtime
  // has a memory use of its own: a tenth of the output still spills far past
  // what is kept in memory, and only the ordinary build checks the bound.
  constexpr std::uint64_t k_big = 100000000;
  constexpr bool k_check_memory = false;
#else
  constexpr std::uint64_t k_big = 1000000000;
  constexpr bool k_check_memory = true;
#endif
  TempDir project(
      {{"vortan.toml", "[tasks.big]\ncmd = \"echo start; head -c " + std::to_string(k_big) +
                           " /dev/zero; echo; echo end; exit 3\"\n"
                           "[tasks.fine]\ncmd = \"head -c " +
                           std::to_string(k_big / 3) + " /dev/zero; echo fine-text\"\n"}});
  Measured run = run_measured(project, {"run", "big", "fine", "-w", "2"});

  EXPECT_EQ(run.status, 3);
  EXPECT_GT(run.out_bytes, k_big);
  EXPECT_LT(run.out_bytes, k_big + 4096) << "the succeeding task's output was shown";
  EXPECT_NE(
      run.out_squeezed.find("✗ big (exit code 3)\nstart\n" + std::string(1, '\0') + "\nend\n\n"),
      std::string::npos)
      << run.out_squeezed;
  EXPECT_NE(run.out_squeezed.find("✔ fine (ok)\n"), std::string::npos) << run.out_squeezed;
  EXPECT_EQ(run.out_squeezed.find("fine-text"), std::string::npos) << run.out_squeezed;
  if (k_check_memory) {
    EXPECT_LT(run.max_rss_kib, 64 * 1024);
  }
}

// A command that leaves a background child holding its output pipes is done
// when the command itself ends; the child neither delays nor fails the run.
TEST(RobustnessE2e, BackgroundChildHoldingThePipesDoesNotHoldTheRun) {
  TempDir project(std::vector<std::pair<std::string, std::string>>{
      {"vortan.toml",
       "[tasks.leave]\ncmd = \"sleep 30 & echo left\"\n"
       "[tasks.after]\ncmd = \"echo after\"\ndepends_on = [\"leave\"]\n"
       "[tasks.other]\ncmd = \"sleep 30 & echo other\"\n"}});
  for (const char* workers : {"1", "2"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    testing::RunOptions options;
    options.cwd = project.path();
    // Far below the children's 30 s: a run that waits for them times out.
    options.timeout = std::chrono::seconds(20);
    RunOutput run = testing::run_vortan({"run", "after", "other", "-w", workers}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("3 succeeded, 0 cached, 0 warned, 0 failed"), std::string::npos)
        << run.out;
  }
}

}  // namespace
}  // namespace vortan
