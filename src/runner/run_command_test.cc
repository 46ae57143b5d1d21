#include "runner/run_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/process.h"
#include "runner/child_registry.h"
#include "testing/temp_dir.h"
#include "testing/wait_child.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;

// Runs each test in a fresh temporary working directory with the runner's
// PATH as it was, and puts both back afterwards.
class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    const char* path = std::getenv("PATH");
    // Copied into a string because a later setenv may invalidate the pointer getenv returned. The
    // empty optional keeps an unset PATH apart from one set to an empty text.
    old_path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
  }
  void TearDown() override {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // Leaves the temporary directory while it still exists: dir_ is destroyed only after TearDown
    // has returned.
    std::filesystem::current_path(old_cwd_);
  }

  testing::TempDir dir_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_path_;
};

TEST_F(RunCommandTest, ExitCodesAgainstAcceptedCodes) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::int32_t> accepted;
    std::int32_t want_code;
    bool want_success;
  };
  // Zero succeeds even when the list holds only 1, and an empty list accepts nothing else. The
  // shell kills itself with signal 9, reported as 128 + 9 = 137; listing 137 does not turn that
  // into a success.
  const Case cases[] = {
      {"zero", "exit 0", {}, 0, true},
      {"listed code", "exit 5", {0, 5}, 5, true},
      {"unlisted code", "exit 5", {}, 5, false},
      {"zero even when not listed", "true", {1}, 0, true},
      {"killed by a signal", "kill -9 $$", {}, 137, false},
      {"signal code never counts as accepted", "kill -9 $$", {137}, 137, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_command(c.command, c.accepted, true);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, c.want_code);
    EXPECT_EQ(result->success, c.want_success);
    EXPECT_FALSE(result->cached);
  }
}

TEST_F(RunCommandTest, CapturesBothStreamsByteForByte) {
  auto result = run_command(R"(printf 'a\377\376\000b'; printf 'err\n' >&2; exit 3)", {}, true);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The length is given because the text holds a NUL: built from the literal alone, the string
  // would end after the three bytes a, ff and fe.
  EXPECT_EQ(result->captured_stdout.text(), std::string("a\xff\xfe\0b", 5));
  EXPECT_EQ(result->captured_stderr.text(), "err\n");
  EXPECT_EQ(result->exit_code, 3);
}

// The descriptors open in this process, by number.
std::set<std::string> open_descriptors() {
  std::set<std::string> numbers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    numbers.insert(entry.path().filename().string());
  }
  return numbers;
}

// Whichever way a command ends, its pipes, their registry copies and its
// process descriptor are all closed once its result (or error) is back.
TEST_F(RunCommandTest, EveryDescriptorOfACommandIsClosedWhenItEnds) {
  struct Case {
    const char* name;
    std::string command;
    CommandOptions options;
  };
  const Case cases[] = {
      {"two streams",
       "echo out; echo err >&2; exit 3",
       {.accepted_exit_codes = {}, .capture = true, .timeout = std::nullopt}},
      {"one stream",
       "echo out; echo err >&2",
       {.accepted_exit_codes = {}, .capture = true, .timeout = std::nullopt, .one_stream = true}},
      {"not captured",
       "true",
       {.accepted_exit_codes = {}, .capture = false, .timeout = std::nullopt}},
      {"timed out", "exec sleep 5", {.accepted_exit_codes = {}, .capture = true, .timeout = 50ms}},
      {"cannot start",
       "true",
       {.accepted_exit_codes = {},
        .capture = true,
        .timeout = std::nullopt,
        .place = {.directory = "no-such-directory"}}},
  };
  // The guardian's socket stays open for the whole process: it is opened
  // before the count.
  ASSERT_TRUE(run_command("true", {}, true).has_value());
  const std::set<std::string> before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)run_command(c.command, c.options);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// One stream: both streams through one pipe in the order written, while a
// command that sends its standard error somewhere of its own still can, and
// the shell's own messages keep their line numbers.
TEST_F(RunCommandTest, OneStreamKeepsTheOrderWritten) {
  struct Case {
    std::string command;
    std::string want_out;
  };
  const Case cases[] = {
      {"echo o1; echo e1 >&2; echo o2; echo e2 >&2", "o1\ne1\no2\ne2\n"},
      {"echo gone 2>/dev/null >&2; (echo e >&2) 2>&1 >/dev/null | tr e E", "E\n"},
      {"true\nno_such_command_here", "sh: 2: no_such_command_here: not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = run_command(c.command, CommandOptions{.accepted_exit_codes = {},
                                                        .capture = true,
                                                        .timeout = std::nullopt,
                                                        .one_stream = true});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->captured_stdout.text(), c.want_out);
    EXPECT_EQ(result->captured_stderr.text(), "");
  }
}

TEST_F(RunCommandTest, DrainsOutputLargerThanAPipeWhileRunning) {
  // A pipe holds far less than this: without reading during the run, the
  // command would block forever.
  auto result = run_command("head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2", {}, true);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Exact sizes also catch a tail that is still in the pipe when the shell exits and is then
  // dropped.
  EXPECT_EQ(result->captured_stdout.size(), 3000000u);
  EXPECT_EQ(result->captured_stderr.size(), 1000000u);
  EXPECT_TRUE(result->success);
}

// Past the part kept in memory, output goes to a temporary file and comes
// back byte for byte, in order.
TEST_F(RunCommandTest, OutputBeyondTheMemoryLimitComesBackWhole) {
  auto result = run_command("seq 1 2000000; echo tail >&2", {}, true);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  std::string want;
  for (int i = 1; i <= 2000000; ++i) {
    want += std::to_string(i) + "\n";
  }
  // The numbers with their newlines make 14,888,896 bytes. Should the memory limit ever grow past
  // that, the test stops here instead of passing without having used the temporary file.
  ASSERT_GT(want.size(), CapturedOutput::k_memory_limit);
  EXPECT_EQ(result->captured_stdout.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of almost 15 MB; the
  // size check before it gives the useful number.
  EXPECT_TRUE(result->captured_stdout.text() == want);
  EXPECT_EQ(result->captured_stderr.text(), "tail\n");
}

TEST_F(RunCommandTest, BackgroundProcessHoldingThePipeDoesNotDelayTheResult) {
  auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's standard output and keeps the pipe open for 20
  // seconds after the shell has exited. Waiting for end of file would take that long, which the 10
  // second bound below tells apart.
  auto result = run_command("sleep 20 & echo $!", {}, true);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << result.error().message;
  pid_t background = std::atoi(result->captured_stdout.text().c_str());
  // atoi gives 0 when there is no number, and kill with pid 0 would signal the test's own process
  // group, so the check has to come before the kill.
  ASSERT_GT(background, 0) << result->captured_stdout.text();
  ::kill(background, SIGKILL);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_LT(elapsed, 10s);
}

TEST_F(RunCommandTest, WithoutCaptureOutputGoesToTheRunnersStreams) {
  ::testing::internal::CaptureStdout();
  // The capture redirects descriptor 1 itself, so it also catches what a child writes to the
  // standard output it inherited.
  auto result = run_command("echo straight-through", {}, false);
  // Fetched before the asserts, so a failing one cannot return with standard output still
  // redirected.
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(printed, "straight-through\n");
  EXPECT_EQ(result->captured_stdout.text(), "");
  EXPECT_EQ(result->captured_stderr.text(), "");
}

TEST_F(RunCommandTest, ShellGetsNoPositionalArgumentsAndTheRunnersEnvironment) {
  ::setenv("VORTAN_RUN_COMMAND_TEST", "kept as is", 1);
  // "$#" prints 0 and "$1" prints nothing; an extra argument handed to the shell after the command
  // text would show up in both. The variable is removed before the asserts so that a failure does
  // not leave it set.
  auto result =
      run_command(R"(printf '[%s][%s][%s]' "$#" "$1" "$VORTAN_RUN_COMMAND_TEST")", {}, true);
  ::unsetenv("VORTAN_RUN_COMMAND_TEST");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->captured_stdout.text(), "[0][][kept as is]");
}

TEST_F(RunCommandTest, PlaceSetsTheDirectoryAndVariablesKeepingTheVenvAbsolute) {
  std::filesystem::create_directories("backend");
  std::filesystem::create_directories(".venv/bin");
  ::setenv("VORTAN_RUN_COMMAND_TEST", "from the runner", 1);
  // The first variable is also set in the runner, to show that the task's value wins. The .venv
  // directory lies in the runner's directory, not in backend, so a relative PATH entry would point
  // to the wrong place once the command has moved.
  CommandPlace place{.directory = "backend",
                     .env = {{"VORTAN_RUN_COMMAND_TEST", "from the task"}, {"EXTRA", "a b"}}};
  // ${PATH%%:*} cuts from the first colon on and leaves the first PATH element. The raw strings
  // need the sh delimiter because the command contains a parenthesis followed by a quote, which
  // would end a plain one.
  auto result = run_command(
      R"sh(printf '%s|%s|%s|%s' "$(basename "$PWD")" )sh"
      R"sh("$VORTAN_RUN_COMMAND_TEST" "$EXTRA" "${PATH%%:*}")sh",
      CommandOptions{
          .accepted_exit_codes = {}, .capture = true, .timeout = std::nullopt, .place = place});
  ::unsetenv("VORTAN_RUN_COMMAND_TEST");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(
      result->captured_stdout.text(),
      "backend|from the task|a b|" + (std::filesystem::current_path() / ".venv/bin").string());

  // A directory that is not there fails the spawn; nothing runs.
  auto missing = run_command("touch ran",
                             CommandOptions{.accepted_exit_codes = {},
                                            .capture = true,
                                            .timeout = std::nullopt,
                                            .place = CommandPlace{.directory = "gone", .env = {}}});
  EXPECT_FALSE(missing.has_value());
  // Looked up in the runner's directory, where the file would appear if the command had run there
  // for want of its own directory.
  EXPECT_FALSE(std::filesystem::exists("ran"));
}

TEST_F(RunCommandTest, VirtualEnvironmentGoesInFrontOfPath) {
  // The expected texts are built on this value, so PATH is set to it below; they then hold even
  // when the runner had no PATH.
  std::string runner_path = old_path_.value_or("/usr/bin:/bin");
  std::string root = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::string want;
  };
  const Case cases[] = {
      {".venv wins over venv", {".venv/bin", "venv/bin"}, root + "/.venv/bin:" + runner_path},
      {"venv alone", {"venv/bin"}, root + "/venv/bin:" + runner_path},
      {"neither", {}, runner_path},
  };
  ::setenv("PATH", runner_path.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case created; otherwise "venv alone" would still find .venv and get
    // the wrong prefix.
    std::filesystem::remove_all(".venv");
    std::filesystem::remove_all("venv");
    for (const auto& d : c.dirs) {
      std::filesystem::create_directories(d);
    }
    auto result = run_command(R"(printf %s "$PATH")", {}, true);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->captured_stdout.text(), c.want);
  }
  // A dangling link is not a virtual environment.
  std::filesystem::remove_all(".venv");
  // The link target is resolved inside .venv, where nothing is called "missing". The lookup has to
  // go on to venv/bin, which is created again because the last case removed it.
  std::filesystem::create_directories(".venv");
  std::filesystem::create_directories("venv/bin");
  std::filesystem::create_symlink("missing", ".venv/bin");
  auto result = run_command(R"(printf %s "$PATH")", {}, true);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->captured_stdout.text(), root + "/venv/bin:" + runner_path);
}

// The virtual environment is on PATH by its absolute path, so a command that
// changes directory still finds its tools.
TEST_F(RunCommandTest, VirtualEnvironmentSurvivesAChangeOfDirectory) {
  std::filesystem::create_directories(".venv/bin");
  std::filesystem::create_directories("src");
  {
    // The inner scope closes the file before it is run: that flushes the script, and Linux refuses
    // to execute a file still open for writing.
    std::ofstream tool(".venv/bin/venv-only-tool");
    tool << "#!/bin/sh\necho from the venv\n";
  }
  std::filesystem::permissions(".venv/bin/venv-only-tool", std::filesystem::perms::owner_all);
  auto result = run_command("cd src && venv-only-tool", {}, true);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->captured_stdout.text(), "from the venv\n");
  EXPECT_TRUE(result->success);
}

TEST_F(RunCommandTest, UnsetPathFindsTheShellOnlyInTheVirtualEnvironment) {
  ::unsetenv("PATH");
  // With neither PATH nor a virtual environment no shell is found, so the call returns an error
  // and not a result with an exit code.
  auto missing = run_command("true", {}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Failed to spawn command: No such file or directory (os error 2)");

  // The trailing empty element stands for the working directory, where no
  // shell lives, so the one in the virtual environment runs.
  std::filesystem::create_directories(".venv/bin");
  std::filesystem::create_symlink("/bin/sh", ".venv/bin/sh");
  auto result = run_command(R"(printf %s "$PATH")", {}, true);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->captured_stdout.text(),
            std::filesystem::current_path().string() + "/.venv/bin:");
}

TEST_F(RunCommandTest, CommandTakenAwayByTheInterruptHandlerReports130) {
  std::optional<Result<TaskResult>> result;
  std::thread executor([&] { result.emplace(run_command("echo early; sleep 30", {}, true)); });
  ChildRegistry& registry = ChildRegistry::process_registry();
  std::vector<RegisteredChild> taken;
  for (int i = 0; i < 500 && taken.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    taken = registry.drain();
  }
  executor.join();
  ASSERT_EQ(taken.size(), 1u);
  for (const RegisteredChild& child : taken) {
    platform::kill_process(static_cast<pid_t>(child.handle.pid));
    (void)testing::wait_blocking(static_cast<pid_t>(child.handle.pid));
  }
  taken.clear();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message;
  TaskResult& r = result->value();
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.captured_stdout.text(), "");
  EXPECT_EQ(r.captured_stderr.text(), "");
}

// Whether `pid` is gone or dead (a zombie waiting for its new parent).
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line reads like "4321 (sleep) Z 1": the state letter stands two characters after the
  // closing parenthesis. The last one is searched for because the program name may itself contain
  // parentheses. A process that is gone has no such file and gives an empty text.
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

// A captured command stopped by its time limit or by the run's cancel takes
// everything it started along (its process group), and says why it ended.
// The command writes its background job's pid to a file before anything
// else: the cancel waits for that file, and a time limit that ended the
// command before it got that far leaves nothing to look for.
TEST_F(RunCommandTest, AStoppedCommandTakesItsWholeGroupAlong) {
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case& c : {Case{"timeout", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path pid_file = dir_ / (std::string(c.name) + ".pid");
    CommandOptions options{.accepted_exit_codes = {}, .capture = true, .timeout = std::nullopt};
    if (!c.cancel) {
      options.timeout = 1000ms;
    }
    std::optional<Result<TaskResult>> result;
    const std::string command = "sleep 30 & echo $! > " + pid_file.string() + ".new && mv " +
                                pid_file.string() + ".new " + pid_file.string() + "; sleep 31";
    std::thread executor([&] { result.emplace(run_command(command, options)); });
    ChildRegistry& registry = ChildRegistry::process_registry();
    if (c.cancel) {
      for (int i = 0; i < 3000 && !std::filesystem::exists(pid_file); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      registry.cancel_all();
    }
    executor.join();
    registry.resume();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message;
    const TaskResult& r = result->value();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.timed_out, !c.cancel);
    EXPECT_EQ(r.cancelled, c.cancel);
    EXPECT_EQ(r.exit_code, c.cancel ? 143 : k_timed_out_exit_code);
    if (!c.cancel && !std::filesystem::exists(pid_file)) {
      continue;  // stopped before it started anything
    }
    pid_t background = std::atoi(dir_.read(pid_file.filename().string()).c_str());
    ASSERT_GT(background, 0);
    EXPECT_TRUE(dead(background)) << "the background job outlived its command";
  }
}

}  // namespace
}  // namespace vortan
