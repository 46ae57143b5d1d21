#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace vortan::platform {
namespace {

TEST(FindProgram, SearchesPathElementsInOrder) {
  testing::TempDir dir({{"a/tool", "#!/bin/sh\n"},
                        {"b/tool", "#!/bin/sh\n"},
                        {"plain/tool", "not executable"},
                        {"here/tool", "#!/bin/sh\n"}});
  for (const char* f : {"a/tool", "b/tool", "here/tool"}) {
    std::filesystem::permissions(dir / f, std::filesystem::perms::owner_all);
  }
  std::filesystem::create_directories(dir / "a/dir-named-tool/tool");
  std::string a = (dir / "a").string();
  std::string b = (dir / "b").string();
  std::string plain = (dir / "plain").string();
  std::string sub = (dir / "a/dir-named-tool").string();

  struct Case {
    const char* name;
    std::string program;
    std::string path;
    std::string want;  // empty: expect an error
    int want_errno = 0;
  };
  const Case cases[] = {
      {"first match wins", "tool", a + ":" + b, a + "/tool"},
      {"skips non-executable files", "tool", plain + ":" + b, b + "/tool"},
      {"skips directories", "tool", sub + ":" + b, b + "/tool"},
      {"empty element is the working directory", "tool", plain + "::" + b, "./tool"},
      {"trailing empty element", "tool", plain + ":", "./tool"},
      {"names with a slash are kept", "x/tool", a, "x/tool"},
      {"nothing found", "tool", "/nonexistent", "", ENOENT},
      {"only non-executable found", "tool", plain, "", EACCES},
  };
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "here");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_program(c.program, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message, os_error_text(c.want_errno));
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(*found, c.want);
    }
  }
  std::filesystem::current_path(old_cwd);
}

std::string run_captured(const std::string& script) {
  const char* path = std::getenv("PATH");
  auto child = spawn(SpawnOptions{.program = "sh",
                                  .args = {"-c", script},
                                  .environment = environment_with("PATH", path ? path : ""),
                                  .search_path = path ? path : "",
                                  .output = ChildOutput::Capture});
  EXPECT_TRUE(child.has_value()) << child.error().message;
  if (!child) {
    return "";
  }
  std::string out;
  std::string err;
  while (child->stdout_fd >= 0 || child->stderr_fd >= 0) {
    wait_readable({child->stdout_fd, child->stderr_fd}, std::chrono::seconds(1));
    for (auto [fd, sink] :
         {std::pair{&child->stdout_fd, &out}, std::pair{&child->stderr_fd, &err}}) {
      if (*fd >= 0 && !read_available(*fd, *sink)) {
        close_fd(*fd);
      }
    }
  }
  auto status = wait_blocking(child->pid);
  EXPECT_TRUE(status.has_value());
  return out + err;
}

TEST(Spawn, ChildStartsWithCleanSignalsAndNoStrayDescriptors) {
  // What this thread blocks or ignores, and a descriptor opened without
  // close-on-exec, must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_action);

  std::string seen = run_captured(
      "grep -E '^Sig(Blk|Ign)' /proc/self/status; "
      "[ -e /proc/$$/fd/" +
      std::to_string(stray) + " ] && echo leaked || echo closed");

  ::sigaction(SIGTERM, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(stray);
  EXPECT_EQ(seen, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nclosed\n");
}

TEST(Spawn, MissingProgramIsAnOsError) {
  auto child = spawn(SpawnOptions{.program = "vortan-no-such-program",
                                  .args = {},
                                  .environment = {},
                                  .search_path = "/nonexistent",
                                  .output = ChildOutput::Inherit});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message, os_error_text(ENOENT));
}

TEST(ExitCode, FollowsTheShellConvention) {
  EXPECT_EQ(exit_code_of(3 << 8), 3);
  EXPECT_FALSE(ended_by_signal(3 << 8));
  EXPECT_EQ(exit_code_of(SIGKILL), 137);
  EXPECT_TRUE(ended_by_signal(SIGKILL));
}

TEST(RunQuiet, ReturnsTheExitCodeAndDiscardsOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto status = run_quiet("sh", {"-c", "echo out; echo err >&2; exit 4"});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 4);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  auto missing = run_quiet("vortan-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, os_error_text(ENOENT));
}

}  // namespace
}  // namespace vortan::platform
