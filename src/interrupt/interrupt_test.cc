#include "interrupt/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "runner/child_registry.h"
#include "testing/background_process.h"
#include "testing/string_console.h"
#include "testing/wait_child.h"

namespace vortan {
namespace {

// A shell that becomes `sleep 30` (or runs `script`). The sleep is the child
// itself, not a grandchild the stop would miss: one left behind would hold
// the test's output open for half a minute.
pid_t start_sleeper(const std::string& script = "exec sleep 30",
                    std::vector<std::string> environment = {}) {
  auto child = platform::spawn(platform::SpawnOptions{.program = "/bin/sh",
                                                      .args = {"-c", script},
                                                      .environment = std::move(environment),
                                                      .search_path = "",
                                                      .output = platform::ChildOutput::Inherit,
                                                      .own_process_group = false});
  EXPECT_TRUE(child.has_value());
  return child ? child->pid : -1;
}

// Waits until the shell `pid` has become `sleep` and its environment can
// be read: in the middle of an exec the kernel shows an empty environment,
// and a daemon's process without its marker is not spared.
bool settled_as_sleep(pid_t pid) {
  return testing::BackgroundProcess::wait_until(
      [pid] {
        auto comm = platform::read_file("/proc/" + std::to_string(pid) + "/comm");
        return comm && *comm == "sleep\n" &&
               platform::started_environment_value(pid, k_task_marker).has_value();
      },
      std::chrono::seconds(10));
}

// Whether `pid` names no process any more, not even a zombie: it was reaped.
bool reaped_and_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A short grace, so that a child ignoring the first signal is killed quickly.
const StopSettings k_quick{.first = platform::StopSignal::Interrupt,
                           .group_has_it = false,
                           .grace = std::chrono::milliseconds(300),
                           .hurry = [] { return false; }};

// Three live children: one still running as far as the registry knows, one
// that ignores SIGINT, and a daemon's whose status the registry already holds
// (reaped, so it must be left alone, and spared as a daemon's). The first two
// are stopped and reaped before the confirmation.
TEST(InterruptCleanup, StopsUnreapedChildrenClosesPipesAndAnnounces) {
  ChildRegistry registry([](pid_t pid) { return platform::try_wait(pid); });
  pid_t running = start_sleeper();
  pid_t stubborn = start_sleeper("trap '' INT; exec sleep 30");
  pid_t reaped = start_sleeper("exec sleep 30", {std::string(k_task_marker) + "=kept"});
  ASSERT_GT(running, 0);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(reaped, 0);
  ASSERT_TRUE(settled_as_sleep(reaped));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  RegisteredChild first;
  first.handle.pid = static_cast<std::uint32_t>(running);
  first.pipes.stdout_fd.reset(fds[0]);
  RegisteredChild second;
  second.handle.pid = static_cast<std::uint32_t>(reaped);
  second.handle.wait_status = 0;
  second.handle.daemon = true;
  second.handle.marker = "kept";
  RegisteredChild third;
  third.handle.pid = static_cast<std::uint32_t>(stubborn);
  ASSERT_TRUE(registry.append(std::move(first)));
  ASSERT_TRUE(registry.append(std::move(second)));
  ASSERT_TRUE(registry.append(std::move(third)));

  testing::StringConsole console;
  interrupt_cleanup(console, registry, k_quick);

  EXPECT_EQ(console.out_text(),
            "\n🛑 Shutdown signal received! Cleaning up processes...\n"
            "✔ Cleanup complete. Exiting.\n");
  EXPECT_TRUE(reaped_and_gone(running));
  EXPECT_TRUE(reaped_and_gone(stubborn));
  auto untouched = platform::try_wait(reaped);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_FALSE(untouched->has_value());
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(registry.size(), 0u);

  RegisteredChild late;
  late.handle.pid = 1;
  EXPECT_FALSE(registry.append(std::move(late)));

  platform::kill_process(reaped);
  (void)testing::wait_blocking(reaped);
  ::close(fds[1]);
}

// A command whose spawn began before the interrupt is registered only after
// the cleanup started: it is waited for and stopped all the same, and no
// spawn may begin afterwards.
TEST(InterruptCleanup, StopsAChildSpawnedDuringTheCleanup) {
  ChildRegistry registry([](pid_t pid) { return platform::try_wait(pid); });
  ASSERT_TRUE(registry.begin_spawn());
  pid_t late = -1;
  std::thread spawner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late = start_sleeper();
    RegisteredChild child;
    child.handle.pid = static_cast<std::uint32_t>(late);
    registry.finish_spawn(std::move(child));
  });

  testing::StringConsole console;
  interrupt_cleanup(console, registry, k_quick);
  spawner.join();

  ASSERT_GT(late, 0);
  EXPECT_TRUE(reaped_and_gone(late));
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(registry.begin_spawn());
}

TEST(InterruptCleanup, MessagesAreColouredWhenTheConsoleIsColoured) {
  ChildRegistry registry([](pid_t) { return Result<std::optional<int>>(std::nullopt); });
  testing::StringConsole console(true);
  interrupt_cleanup(console, registry);
  EXPECT_EQ(console.out_text(),
            "\n\x1b[1;31m🛑 Shutdown signal received! Cleaning up processes...\x1b[0m\n"
            "\x1b[33m✔ Cleanup complete. Exiting.\x1b[0m\n");
}

}  // namespace
}  // namespace vortan
