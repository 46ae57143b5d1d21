#include "cache/last_failure.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

// What is kept reads back as the reason says it; anything else in the file
// is not repeated.
TEST(LastFailure, ReadsBackOnlyWhatItWrote) {
  TaskResult failed;
  failed.exit_code = 3;
  TaskResult timed_out;
  timed_out.exit_code = 124;
  timed_out.timed_out = true;
  EXPECT_EQ(parse_failure(format_failure(failed)), "exit code 3");
  EXPECT_EQ(parse_failure(format_failure(timed_out)), "timed out");
  for (const char* text : {"", "3", "03\n", "3 \n", "x\n", "99999999999\n", "exit code 3\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_failure(text), std::nullopt);
  }
}

// A failure is kept until a success; a run cut short changes nothing.
TEST(LastFailure, KeptUntilASuccess) {
  testing::TempDir project;
  TaskResult failed;
  failed.exit_code = 2;
  TaskResult cancelled;
  cancelled.cancelled = true;
  cancelled.exit_code = 143;
  TaskResult passed;
  passed.success = true;
  EXPECT_EQ(last_failure(project.path(), "a/b"), std::nullopt);
  remember_outcome(project.path(), "a/b", failed);
  EXPECT_EQ(last_failure(project.path(), "a/b"), "exit code 2");
  EXPECT_EQ(last_failure(project.path(), "a"), std::nullopt);
  remember_outcome(project.path(), "a/b", cancelled);
  EXPECT_EQ(last_failure(project.path(), "a/b"), "exit code 2");
  remember_outcome(project.path(), "a/b", passed);
  EXPECT_EQ(last_failure(project.path(), "a/b"), std::nullopt);
}

}  // namespace
}  // namespace vortan
