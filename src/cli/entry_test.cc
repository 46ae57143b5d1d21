/*
 * Checks the helpers around program start that can be called without ending the process: turning
 * an error into text, choosing its stream, mapping results to exit statuses, and building the
 * engine's request from parsed `run` options. The error tests use a StringConsole, which collects
 * standard output and standard error separately, so exact bytes can be compared, escape codes
 * included. The request test changes one Run object step by step, so its later expectations depend
 * on fields set earlier.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>

#include "testing/string_console.h"

namespace vortan {
namespace {

TEST(Entry, ErrorLineFollowsTheErrorsKind) {
  struct Case {
    const char* name;
    Error error;
    bool user_error;
    std::string text;
  };
  // wrap replaces the message shown but leaves the kind alone, so the rows that use it expect the
  // outer text together with the inner error's kind.
  const Case cases[] = {
      {"user error", user_error("Please specify which tasks to watch"), true,
       "Please specify which tasks to watch"},
      {"white space around a user error goes", user_error("\tline\n"), true, "line"},
      {"an empty user error", user_error(""), true, ""},
      {"a user error keeps its kind under context", wrap(user_error("inner"), "In a.toml: inner"),
       true, "In a.toml: inner"},
      {"text that looks like a tag is only text", make_error("USER_ERROR: x"), false,
       "Error: USER_ERROR: x\n"},
      {"other error", make_error("Permission denied (os error 13)"), false,
       "Error: Permission denied (os error 13)\n"},
      {"an OS error under context stays internal", wrap(os_error(2), "Failed to read file: a.toml"),
       false, "Error: Failed to read file: a.toml\n"},
      {"an entry fault is not the user's", make_error("bad entry", ErrorKind::EntryFault), false,
       "Error: bad entry\n"},
  };
  testing::StringConsole console;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorLine line = error_line(c.error, console);
    EXPECT_EQ(line.user_error, c.user_error);
    EXPECT_EQ(line.text, c.text);
  }
}

TEST(Entry, OnlyTheOutermostMessageIsShown) {
  testing::StringConsole console;
  Error error = wrap(os_error(2), "Failed to read file: a.toml");
  EXPECT_EQ(error_line(error, console).text, "Error: Failed to read file: a.toml\n");
  error = wrap(user_error("inner"), "outer");
  EXPECT_EQ(error_line(error, console).text, "outer");
}

TEST(Entry, ReportErrorPicksTheStream) {
  testing::StringConsole console(true);
  // The internal error is reported between the two user errors, yet standard output must show
  // those two back to back.
  report_error(console, user_error("Fix it"));
  report_error(console, make_error("broken"));
  Error unknown = user_error("Task 'tset' not found.");
  unknown.suggestion = "test";
  report_error(console, unknown);
  EXPECT_EQ(console.out_text(),
            "\x1b[1;31m✗\x1b[0m \x1b[31mFix it\x1b[0m\n"
            "\x1b[1;31m✗\x1b[0m \x1b[31mTask 'tset' not found.\x1b[0m\n"
            "\x1b[1;36m💡 Suggestion:\x1b[0m Did you mean '\x1b[1;32mtest\x1b[0m'?\n");
  EXPECT_EQ(console.err_text(), "\x1b[1;31mError:\x1b[0m broken\n");
}

// Inside this test ErrorKind means the parser's enumeration and hides the one of the same name
// that the first test passes to make_error.
TEST(Entry, ExitStatuses) {
  using argparse::ErrorKind;
  EXPECT_EQ(exit_status_for(ok()), 0);
  EXPECT_EQ(exit_status_for(Status(make_error("x"))), 1);
  EXPECT_EQ(exit_status_for(ErrorKind::DisplayHelp), 0);
  EXPECT_EQ(exit_status_for(ErrorKind::DisplayVersion), 0);
  EXPECT_EQ(exit_status_for(ErrorKind::UnknownArgument), 1);
  EXPECT_EQ(exit_status_for(ErrorKind::InvalidSubcommand), 1);
  for (auto kind :
       {ErrorKind::MissingRequiredArgument, ErrorKind::InvalidValue, ErrorKind::MissingValue,
        ErrorKind::ArgumentConflict, ErrorKind::UnexpectedValue, ErrorKind::InvalidUtf8}) {
    EXPECT_EQ(exit_status_for(kind), 2);
  }
}

TEST(Entry, RunRequestFromTheCommandLine) {
  // Qualified because a TEST body is a member of a class derived from testing::Test, whose own
  // member function Run would be found first.
  vortan::Run run;
  run.workers = "4";
  run.dry_run = true;
  run.kv = {{"a", "1"}};
  // Neither tasks nor a tag: the picker, which runs its choice with the
  // other options.
  EXPECT_TRUE(opens_picker(run));
  RunRequest options = run_request_for(run);
  EXPECT_TRUE(options.tasks.empty());
  EXPECT_EQ(options.workers, "4");
  EXPECT_TRUE(options.dry_run);
  EXPECT_EQ(options.variables, (std::map<std::string, std::string>{{"a", "1"}}));

  run.tag = "ci";
  EXPECT_FALSE(opens_picker(run));
  auto tagged = run_request_for(run);
  EXPECT_TRUE(tagged.tasks.empty());
  EXPECT_EQ(tagged.tag, "ci");

  // With the tag cleared, the task name alone must keep the picker closed.
  run.tag.reset();
  run.tasks = {"test"};
  // Here `-k` is an argument for the task, so it must stay in args and add nothing to variables.
  run.args = {"-k", "login"};
  // The second pair for "a" replaces the first, giving "2", and the value "x=y" passes through
  // whole.
  run.kv = {{"a", "1"}, {"b", "x=y"}, {"a", "2"}};
  EXPECT_FALSE(opens_picker(run));
  auto request = run_request_for(run);
  EXPECT_EQ(request.tasks, std::vector<std::string>{"test"});
  EXPECT_EQ(request.workers, "4");
  EXPECT_TRUE(request.dry_run);
  EXPECT_EQ(request.args, (std::vector<std::string>{"-k", "login"}));
  EXPECT_EQ(request.variables, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x=y"}}));
}

}  // namespace
}  // namespace vortan
