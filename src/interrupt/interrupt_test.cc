#include "interrupt/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "runner/child_registry.h"
#include "testing/string_console.h"

namespace vortan {
namespace {

pid_t start_sleeper() {
  auto child = platform::spawn(platform::SpawnOptions{.program = "/bin/sh",
                                                      .args = {"-c", "sleep 30"},
                                                      .environment = {},
                                                      .search_path = "",
                                                      .output = platform::ChildOutput::Inherit});
  EXPECT_TRUE(child.has_value());
  return child ? child->pid : -1;
}

// Two live children: one still running as far as the registry knows, one
// whose status the registry already holds (reaped, so it must be left alone).
TEST(InterruptCleanup, KillsUnreapedChildrenClosesPipesAndAnnounces) {
  ChildRegistry registry([](pid_t pid) { return platform::try_wait(pid); });
  pid_t running = start_sleeper();
  pid_t reaped = start_sleeper();
  ASSERT_GT(running, 0);
  ASSERT_GT(reaped, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  ChildHandle first;
  first.pid = static_cast<std::uint32_t>(running);
  first.stdout_fd = fds[0];
  ChildHandle second;
  second.pid = static_cast<std::uint32_t>(reaped);
  second.wait_status = 0;
  ASSERT_TRUE(registry.append(first));
  ASSERT_TRUE(registry.append(second));

  testing::StringConsole console;
  interrupt_cleanup(console, registry);

  EXPECT_EQ(console.out_text(),
            "\n🛑 Shutdown signal received! Cleaning up processes...\n"
            "✔ Cleanup complete. Exiting.\n");
  auto killed = platform::wait_blocking(running);
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
  auto untouched = platform::try_wait(reaped);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_FALSE(untouched->has_value());
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(registry.size(), 0u);

  ChildHandle late;
  late.pid = 1;
  EXPECT_FALSE(registry.append(late));

  platform::kill_process(reaped);
  (void)platform::wait_blocking(reaped);
  ::close(fds[1]);
}

// A command whose spawn began before the interrupt is registered only after
// the cleanup started: it is waited for and killed all the same, and no
// spawn may begin afterwards.
TEST(InterruptCleanup, KillsAChildSpawnedDuringTheCleanup) {
  ChildRegistry registry([](pid_t pid) { return platform::try_wait(pid); });
  ASSERT_TRUE(registry.begin_spawn());
  pid_t late = -1;
  std::thread spawner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late = start_sleeper();
    ChildHandle handle;
    handle.pid = static_cast<std::uint32_t>(late);
    registry.finish_spawn(&handle);
  });

  testing::StringConsole console;
  interrupt_cleanup(console, registry);
  spawner.join();

  ASSERT_GT(late, 0);
  auto killed = platform::wait_blocking(late);
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(registry.begin_spawn());
}

TEST(InterruptCleanup, MessagesAreColouredWhenTheConsoleIsColoured) {
  ChildRegistry registry([](pid_t) { return Result<std::optional<int>>(std::nullopt); });
  testing::StringConsole console(true);
  interrupt_cleanup(console, registry);
  EXPECT_EQ(console.out_text(),
            "\n" +
                paint("🛑 Shutdown signal received! Cleaning up processes...",
                      {.colour = Colour::Red, .bold = true}, true) +
                "\n" + paint("✔ Cleanup complete. Exiting.", {.colour = Colour::Yellow}, true) +
                "\n");
}

}  // namespace
}  // namespace vortan
