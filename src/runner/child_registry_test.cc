#include "runner/child_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>

namespace vortan {
namespace {

// A registry whose children "end" when the test says so.
struct ScriptedRegistry {
  std::map<pid_t, Result<std::optional<int>>> script;
  std::vector<pid_t> waited;
  ChildRegistry registry{[this](pid_t pid) -> Result<std::optional<int>> {
    waited.push_back(pid);
    auto found = script.find(pid);
    return found != script.end() ? found->second : std::optional<int>();
  }};

  void add(std::uint32_t pid) {
    ChildHandle handle;
    handle.pid = pid;
    ASSERT_TRUE(registry.append(handle));
  }
};

std::vector<std::uint32_t> pids_of(const std::vector<ChildHandle>& handles) {
  std::vector<std::uint32_t> pids;
  for (const auto& h : handles) {
    pids.push_back(h.pid);
  }
  return pids;
}

TEST(ChildRegistry, EndedChildIsRemovedAndTheOthersKeepTheirOrder) {
  ScriptedRegistry s;
  s.add(10);
  s.add(20);
  s.add(30);
  s.script.emplace(20, std::optional<int>(7 << 8));

  auto running = s.registry.poll(10);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->state, ChildPoll::State::Running);

  auto ended = s.registry.poll(20);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->state, ChildPoll::State::Exited);
  EXPECT_EQ(ended->handle.pid, 20u);
  EXPECT_EQ(ended->handle.wait_status, std::optional<int>(7 << 8));

  EXPECT_EQ(pids_of(s.registry.drain()), (std::vector<std::uint32_t>{10, 30}));
  EXPECT_EQ(s.registry.size(), 0u);
}

// A stop is told once and keeps the entry: the child still has to end.
TEST(ChildRegistry, StoppedChildStaysRegistered) {
  ScriptedRegistry s;
  s.add(10);
  s.script.emplace(10, std::optional<int>((SIGTSTP << 8) | 0x7f));
  auto stopped = s.registry.poll(10);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, ChildPoll::State::Stopped);
  s.script.erase(10);
  auto running = s.registry.poll(10);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->state, ChildPoll::State::Running);
  EXPECT_EQ(s.registry.size(), 1u);
}

TEST(ChildRegistry, DrainedChildIsGone) {
  ScriptedRegistry s;
  s.add(10);
  EXPECT_EQ(s.registry.drain().size(), 1u);
  auto polled = s.registry.poll(10);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->state, ChildPoll::State::Gone);
  EXPECT_TRUE(s.waited.empty());
  // A plain drain leaves the registry usable.
  s.add(11);
  EXPECT_EQ(s.registry.size(), 1u);
}

TEST(ChildRegistry, KnownStatusIsReportedWithoutWaitingAgain) {
  ScriptedRegistry s;
  ChildHandle reaped;
  reaped.pid = 10;
  reaped.wait_status = 0;
  ASSERT_TRUE(s.registry.append(reaped));
  auto polled = s.registry.poll(10);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->state, ChildPoll::State::Exited);
  EXPECT_TRUE(s.waited.empty());
}

TEST(ChildRegistry, FailedWaitDropsTheEntryAndClosesItsPipes) {
  ScriptedRegistry s;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ChildHandle handle;
  handle.pid = 10;
  handle.stdout_fd = fds[0];
  ASSERT_TRUE(s.registry.append(handle));
  s.script.emplace(10, os_error(ECHILD));

  auto polled = s.registry.poll(10);
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error().message, os_error_text(ECHILD));
  EXPECT_EQ(s.registry.size(), 0u);
  EXPECT_EQ(::close(fds[0]), -1);  // already closed by the registry
  ::close(fds[1]);
}

TEST(ChildRegistry, ShutDownTurnsAwayLaterChildren) {
  ScriptedRegistry s;
  s.add(10);
  s.add(20);
  EXPECT_EQ(pids_of(s.registry.shut_down()), (std::vector<std::uint32_t>{10, 20}));
  ChildHandle late;
  late.pid = 30;
  EXPECT_FALSE(s.registry.append(late));
  EXPECT_EQ(s.registry.size(), 0u);
}

}  // namespace
}  // namespace vortan
