#include "platform/dumpable.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vortan::platform {
namespace {

#if defined(__linux__)
// The mark is the process's own and stays for its life: checked in a child,
// so the test process itself stays dumpable for the sanitizers and debuggers.
TEST(Dumpable, StopDumpsMarksTheProcessNotDumpable) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool was_dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
    stop_dumps();
    bool now_dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
    ::_exit(was_dumpable && !now_dumpable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace vortan::platform
