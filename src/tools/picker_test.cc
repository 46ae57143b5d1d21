/*
 * Runs `pick_task_with` in temporary projects with a scripted prompt, a console that keeps its
 * output and a callback that records requests instead of running tasks. `pick` enters the starting
 * directory and makes the call, and the tests compare what was asked, printed and handed over. The
 * working directory belongs to the whole process, so the fixture saves and restores it around each
 * test.
 */
#include "tools/picker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "testing/fake_prompt.h"
#include "testing/string_console.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::FakePrompt;
using testing::StringConsole;
using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// The picker changes the working directory; every test gets it back.
class Picker : public ::testing::Test {
 protected:
  // The saved path is absolute, so the way back does not depend on where a test ended.
  void SetUp() override { saved_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(saved_); }

  // The callback notes the request and the directory at the moment of the call, then returns
  // `run_result_`, which a test can set to an error beforehand.
  Status pick(FakePrompt& prompt, const std::filesystem::path& from,
              const RunRequest& options = {}) {
    std::filesystem::current_path(from);
    return pick_task_with(
        prompt, *console_, platform::current_environment(),
        [this](const RunRequest& request) {
          requests_.push_back(request);
          ran_in_ = std::filesystem::current_path();
          return run_result_;
        },
        options);
  }

  std::filesystem::path saved_;
  std::unique_ptr<StringConsole> console_ = std::make_unique<StringConsole>();
  std::vector<RunRequest> requests_;
  std::filesystem::path ran_in_;
  Status run_result_ = ok();
};

// The order here differs from the sorted one, so index 2 is `test` only if the names were sorted;
// in file order it would be `format`.
const char* const k_three_tasks =
    "[tasks.test]\ncmd = \"pytest\"\n[tasks.lint]\ncmd = \"ruff\"\n"
    "[tasks.format]\ncmd = \"ruff format\"\n";

// Started below the project root, the picker finds the project, offers the
// sorted names and runs the choice alone with default options from the root.
TEST_F(Picker, RunsTheChosenTaskAloneFromTheProjectRoot) {
  TempDir project({{"vortan.toml", k_three_tasks}, {"src/pkg/", ""}});
  FakePrompt prompt(std::size_t{1});
  // A distinct error shows that the result of the run comes back unchanged, after the choice has
  // already been printed.
  run_result_ = make_error("the run's own error");

  Status status = pick(prompt, project / "src/pkg");

  EXPECT_EQ(prompt.title_, "Select a task to run:");
  EXPECT_EQ(prompt.options_, (std::vector<std::string>{"format", "lint", "test"}));
  EXPECT_EQ(prompt.help_, "↑↓ to move, enter to select, esc to exit");
  EXPECT_EQ(console_->out_text(), "Selected: lint\n");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].tasks, std::vector<std::string>{"lint"});
  EXPECT_EQ(requests_[0].workers, "auto");
  EXPECT_FALSE(requests_[0].dry_run);
  EXPECT_TRUE(requests_[0].args.empty());
  EXPECT_FALSE(requests_[0].tag.has_value());
  EXPECT_TRUE(requests_[0].variables.empty());
  // Compares the directories themselves, not their spelling, so a symbolic link in the temporary
  // path does no harm.
  EXPECT_TRUE(std::filesystem::equivalent(ran_in_, project.path()));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "the run's own error");
}

// `vortan run --dry-run -w 2 -k A=1 -- -x` without task names: the chosen
// task runs with those options.
TEST_F(Picker, CarriesTheRunOptionsOverToTheChosenTask) {
  TempDir project(Files{{"vortan.toml", k_three_tasks}});
  FakePrompt prompt(std::size_t{2});
  RunRequest options;
  options.workers = "2";
  options.dry_run = true;
  options.args = {"-x"};
  options.variables = {{"A", "1"}};
  ASSERT_TRUE(pick(prompt, project.path(), options).has_value());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].tasks, std::vector<std::string>{"test"});
  EXPECT_EQ(requests_[0].workers, "2");
  EXPECT_TRUE(requests_[0].dry_run);
  EXPECT_EQ(requests_[0].args, std::vector<std::string>{"-x"});
  EXPECT_EQ(requests_[0].variables, (std::map<std::string, std::string>{{"A", "1"}}));
}

TEST_F(Picker, AnyPromptFailurePrintsExitedAndSucceeds) {
  TempDir project(Files{{"vortan.toml", k_three_tasks}});
  for (const char* reason :
       {"Operation was canceled by the user", "Operation was interrupted by the user",
        "The input device is not a TTY", "Input/output error (os error 5)"}) {
    SCOPED_TRACE(reason);
    // A new console for each reason keeps earlier output out of the comparison. `requests_` is not
    // reset, so the check after the loop covers all four rounds.
    console_ = std::make_unique<StringConsole>();
    FakePrompt prompt{make_error(reason)};
    Status status = pick(prompt, project.path());
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(console_->out_text(), "Exited.\n");
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(Picker, ProjectErrorsComeBeforeAnyPrompt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // The project search goes upward, so the first case also needs the directories above the
  // temporary one to hold no project.
  const Case cases[] = {
      {"no project", {{"notes.txt", ""}}, "No project found. Run `vortan init`."},
      {"empty standalone tasks", {{"vortan.toml", "[tasks]\n"}}, "No tasks defined in vortan.toml"},
      {"empty pyproject section",
       {{"pyproject.toml", "[tool.vortan.tasks]\n"}},
       "No tasks defined in vortan.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project(c.files);
    // This prompt would answer if asked, so only the call count shows that the error came first.
    FakePrompt prompt(std::size_t{0});
    Status status = pick(prompt, project.path());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, c.want);
    EXPECT_EQ(prompt.calls_, 0);
  }

  // A file that does not load reports the loader's own error.
  TempDir broken(Files{{"vortan.toml", "[tasks.a\n"}});
  FakePrompt prompt(std::size_t{0});
  Status status = pick(prompt, broken.path());
  ASSERT_FALSE(status.has_value());
  // Rules out the message for empty projects without fixing the loader's wording.
  EXPECT_EQ(status.error().message.find("No tasks"), std::string::npos);
  EXPECT_EQ(prompt.calls_, 0);
  // The console is shared by the whole test, so this covers the cases of the table as well.
  EXPECT_TRUE(console_->out_text().empty());
}

}  // namespace
}  // namespace vortan
