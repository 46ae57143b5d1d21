/*
 * Checks descriptor ownership against the kernel: the tests keep the raw number and ask `fcntl`
 * whether it is still open once its owner has moved, released, reset or closed it. The retry test
 * instead scripts `errno` from a lambda and counts the calls.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vortan::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

UniqueFd open_null() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
  int raw = -1;
  {
    UniqueFd first = open_null();
    raw = first.get();
    ASSERT_TRUE(first.valid());
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from state is empty
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOver) {
  UniqueFd owner = open_null();
  int raw = owner.release();
  EXPECT_FALSE(owner.valid());
  // Assigning over the released owner would close `raw` if `release` had left it owned.
  owner = UniqueFd();
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(UniqueFd, ResetAndCloseCloseTheOldDescriptor) {
  UniqueFd owner = open_null();
  int raw = owner.get();
  // The argument is opened while the old descriptor is still held, so it cannot receive the same
  // number and make `raw` look open.
  owner.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(is_open(raw));
  raw = owner.get();
  EXPECT_TRUE(owner.close().has_value());
  EXPECT_FALSE(is_open(raw));
  EXPECT_TRUE(owner.close().has_value());  // nothing held: nothing to do
}

TEST(RetryOnInterrupt, RepeatsOnlyWhileInterrupted) {
  int calls = 0;
  int result = retry_on_interrupt([&] {
    ++calls;
    // Calls 1 and 2 report EINTR and call 3 EBADF, so the loop must stop at three.
    errno = calls < 3 ? EINTR : EBADF;
    return -1;
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace vortan::platform
