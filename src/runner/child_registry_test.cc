#include "runner/child_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include <map>

namespace vortan {
namespace {

// A registry whose children "end" when the test says so.
struct ScriptedRegistry {
  std::map<pid_t, Result<std::optional<int>>> script;
  std::vector<pid_t> waited;
  // The waiter captures this, so it reads the script at each poll and a test can add an ending
  // after registering the child. A pid without a script entry counts as still running.
  ChildRegistry registry{[this](pid_t pid) -> Result<std::optional<int>> {
    waited.push_back(pid);
    auto found = script.find(pid);
    return found != script.end() ? found->second : std::optional<int>();
  }};

  void add(std::uint32_t pid) {
    RegisteredChild child;
    child.handle.pid = pid;
    ASSERT_TRUE(registry.append(std::move(child)));
  }
};

std::vector<std::uint32_t> pids_of(const std::vector<RegisteredChild>& taken) {
  std::vector<std::uint32_t> pids;
  for (const auto& entry : taken) {
    pids.push_back(entry.handle.pid);
  }
  return pids;
}

// A pipe whose read end an entry owns; the test keeps the write end, which
// tells whether the read end is still open anywhere.
struct WatchedPipe {
  platform::UniqueFd read;
  platform::UniqueFd write;
  int read_number = -1;

  WatchedPipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
    read_number = ends[0];
  }
  // False once every copy of the read end is closed (EPIPE; SIGPIPE is
  // blocked for the call).
  bool read_end_open() const {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool open = ::write(write.get(), "x", 1) == 1;
    if (!open) {
      timespec none{};
      (void)::sigtimedwait(&pipe_signal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return open;
  }
};

TEST(ChildRegistry, EndedChildIsRemovedAndTheOthersKeepTheirOrder) {
  ScriptedRegistry s;
  s.add(10);
  s.add(20);
  s.add(30);
  // A raw wait status, not an exit code: 7 << 8 is 1792, the usual encoding of a normal exit with
  // code 7.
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
  // No recorded wait shows that poll answered from the list alone; a pid that was taken out may no
  // longer be the registry's to reap.
  EXPECT_TRUE(s.waited.empty());
  // A plain drain leaves the registry usable.
  s.add(11);
  EXPECT_EQ(s.registry.size(), 1u);
}

TEST(ChildRegistry, KnownStatusIsReportedWithoutWaitingAgain) {
  ScriptedRegistry s;
  RegisteredChild reaped;
  reaped.handle.pid = 10;
  reaped.handle.wait_status = 0;
  ASSERT_TRUE(s.registry.append(std::move(reaped)));
  auto polled = s.registry.poll(10);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->state, ChildPoll::State::Exited);
  EXPECT_TRUE(s.waited.empty());
}

// An entry's pipes stay open while its child runs or is stopped, and close
// exactly once as the entry leaves: when its end is seen, or its wait fails.
// The number freed then goes to a new descriptor, which nothing closes after.
TEST(ChildRegistry, AnEntrysPipesCloseOnceWhenItLeaves) {
  struct Case {
    const char* name;
    Result<std::optional<int>> last_wait;
    ChildPoll::State state;  // Exited, or Gone for an error
  };
  const Case cases[] = {
      {"reaped", std::optional<int>(3 << 8), ChildPoll::State::Exited},
      {"wait fails", os_error(ECHILD), ChildPoll::State::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRegistry s;
    WatchedPipe out;
    WatchedPipe err;
    RegisteredChild child;
    child.handle.pid = 10;
    child.pipes.stdout_fd = std::move(out.read);
    child.pipes.stderr_fd = std::move(err.read);
    ASSERT_TRUE(s.registry.append(std::move(child)));
    s.add(20);

    s.script.emplace(10, std::optional<int>((SIGTSTP << 8) | 0x7f));
    ASSERT_TRUE(s.registry.poll(10).has_value());
    s.script.erase(10);
    ASSERT_TRUE(s.registry.poll(10).has_value());
    EXPECT_TRUE(out.read_end_open());
    EXPECT_TRUE(err.read_end_open());

    s.script.emplace(10, c.last_wait);
    auto polled = s.registry.poll(10);
    if (c.state == ChildPoll::State::Exited) {
      ASSERT_TRUE(polled.has_value());
      EXPECT_EQ(polled->state, ChildPoll::State::Exited);
    } else {
      ASSERT_FALSE(polled.has_value());
      EXPECT_EQ(polled.error().message, os_error_text(ECHILD));
    }
    EXPECT_FALSE(out.read_end_open());
    EXPECT_FALSE(err.read_end_open());
    EXPECT_EQ(s.registry.size(), 1u);

    platform::UniqueFd reused(::fcntl(out.write.get(), F_DUPFD, out.read_number));
    ASSERT_EQ(reused.get(), out.read_number);
    EXPECT_EQ(pids_of(s.registry.drain()), (std::vector<std::uint32_t>{20}));
    EXPECT_NE(::fcntl(reused.get(), F_GETFD), -1);
  }
}

// Entries taken out keep their pipes until the taker lets them go; an entry
// turned away after `shut_down` closes them at once.
TEST(ChildRegistry, TakenOutEntriesHandOverTheirPipes) {
  ScriptedRegistry s;
  WatchedPipe kept;
  RegisteredChild child;
  child.handle.pid = 10;
  child.pipes.stdout_fd = std::move(kept.read);
  ASSERT_TRUE(s.registry.append(std::move(child)));
  std::vector<RegisteredChild> taken = s.registry.shut_down();
  ASSERT_EQ(pids_of(taken), (std::vector<std::uint32_t>{10}));
  EXPECT_TRUE(kept.read_end_open());
  taken.clear();
  EXPECT_FALSE(kept.read_end_open());

  WatchedPipe refused;
  RegisteredChild late;
  late.handle.pid = 30;
  late.pipes.stdout_fd = std::move(refused.read);
  EXPECT_FALSE(s.registry.append(std::move(late)));
  EXPECT_FALSE(refused.read_end_open());
}

TEST(ChildRegistry, ShutDownTurnsAwayLaterChildren) {
  ScriptedRegistry s;
  s.add(10);
  s.add(20);
  EXPECT_EQ(pids_of(s.registry.shut_down()), (std::vector<std::uint32_t>{10, 20}));
  RegisteredChild late;
  late.handle.pid = 30;
  EXPECT_FALSE(s.registry.append(std::move(late)));
  EXPECT_EQ(s.registry.size(), 0u);
}

}  // namespace
}  // namespace vortan
