/*
 * Exercises raw mode, its restoring and width queries on a pseudo-terminal pair, so no real
 * terminal is needed. Raw mode is entered on the slave side, and the cursor sequences written
 * there are read back from the master. The raw-mode state is global to the process, so the fixture
 * restores it after each test, before closing the descriptors that the restore uses.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace vortan::platform {
namespace {

class RawModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_col = 77;
    size.ws_row = 20;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
  }
  void TearDown() override {
    restore_terminal();
    ::close(master_);
    ::close(slave_);
  }
  tcflag_t local_flags() const {
    termios settings{};
    ::tcgetattr(slave_, &settings);
    return settings.c_lflag;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(RawModeTest, EntersRawModeAndRestoresOnDestruction) {
  EXPECT_TRUE(is_terminal(slave_));
  EXPECT_EQ(terminal_width(slave_), 77u);
  const tcflag_t before = local_flags();
  ASSERT_TRUE(before & ECHO);
  {
    auto raw = RawMode::enter(slave_, slave_);
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    EXPECT_EQ(local_flags() & (ECHO | ICANON | ISIG), 0u);
    // The refusal comes before the saved settings are touched, so the outer object still restores
    // the original ones.
    EXPECT_FALSE(RawMode::enter(slave_, slave_).has_value()) << "one raw terminal at a time";
  }
  EXPECT_EQ(local_flags(), before);
}

// The interrupt path restores the terminal while the prompt still holds its
// RawMode; the later destruction must not undo anything.
TEST_F(RawModeTest, RestoreHookWorksBeforeTheOwnerEnds) {
  const tcflag_t before = local_flags();
  auto raw = RawMode::enter(slave_, slave_);
  ASSERT_TRUE(raw.has_value());
  restore_terminal();
  EXPECT_EQ(local_flags(), before);
  restore_terminal();
  EXPECT_EQ(local_flags(), before);
  // The two writes may arrive at the master side in separate reads.
  const std::string want = "\x1b[?25l\x1b[?25h";
  std::string shown;
  // Each wait is limited to one second, so a missing sequence ends in a mismatch below and not in
  // a hang.
  while (shown.size() < want.size()) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) {
      break;
    }
    char buffer[64];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(shown, want) << "cursor hidden, then shown once";
}

TEST(Terminal, PipesAreNotTerminals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(is_terminal(fds[0]));
  EXPECT_EQ(terminal_width(fds[0]), std::nullopt);
  // tcgetattr fails on a pipe before raw mode is marked active, so nothing is left to restore.
  EXPECT_FALSE(RawMode::enter(fds[0], fds[1]).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vortan::platform
