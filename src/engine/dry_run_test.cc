/*
 * Prints a dry run of two tasks and compares the whole text, covering a variable, a task's own
 * directory and extra arguments.
 */
#include "engine/dry_run.h"

#include <gtest/gtest.h>

#include "testing/string_console.h"

namespace vortan {
namespace {

using testing::StringConsole;

// The extra arguments go to the requested task only, quoted for the shell.
TEST(DryRun, ListsTheExpandedCommands) {
  StringConsole console;
  std::map<std::string, TaskConfig> tasks;
  tasks["lint"].cmd = "ruff check ${TARGET}";
  tasks["test"].cmd = "pytest";
  tasks["test"].cwd = "backend";
  ASSERT_TRUE(print_dry_run(console, {"lint", "test"}, tasks,
                            {{"-k", "login and not slow"}, {"test"}}, {{"TARGET", "src"}})
                  .has_value());
  // Neither task declares inputs, yet the reasons differ: for test, the extra arguments are named
  // instead of the missing inputs. Only the argument with spaces is quoted; -k stays bare.
  EXPECT_EQ(console.out_text(),
            "ℹ 🌵 Dry Run Plan:\n"
            "  [lint] ruff check src\n"
            "    ↳ no inputs declared\n"
            "  [test] (in backend) pytest -k 'login and not slow'\n"
            "    ↳ arguments after --\n");
}

}  // namespace
}  // namespace vortan
