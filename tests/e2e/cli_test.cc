// The command line as a user meets it: exit statuses and streams, the help,
// version and usage-error texts, the guide for lost users, `.env` loading, and
// the completion scripts in real shells.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/pty.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::RunOptions;
using testing::RunOutput;
using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// The guide as printed outside a project. It starts with a newline, so a notice printed before it
// is set off by a blank line. Inside a project the list of detected tasks follows these lines.
const std::string k_guide = "\n--- Vortan Usage Guide ---\nUsage: vortan [COMMAND]\n";

// The tasks are written out of order so that sorting shows: names come out in byte order, with the
// capital of "Deploy" before the small letters. "a_twenty_char_name__" is exactly 20 characters
// long and sets the width of the listing's name column. "lint" has no description, so the listing
// prints a fixed text in its place.
const std::string k_eight_tasks =
    "[tasks.test]\ncmd = \"true\"\ndescription = \"Run the tests\"\n"
    "[tasks.lint]\ncmd = \"true\"\n"
    "[tasks.build]\ncmd = \"true\"\ndescription = \"Build the wheel\"\n"
    "[tasks.a_twenty_char_name__]\ncmd = \"true\"\ndescription = \"Long name\"\n"
    "[tasks.Deploy]\ncmd = \"true\"\ndescription = \"Ship it\"\n"
    "[tasks.fmt]\ncmd = \"true\"\ndescription = \"Format\"\n"
    "[tasks.zeta]\ncmd = \"true\"\ndescription = \"Last\"\n"
    "[tasks.coverage]\ncmd = \"true\"\ndescription = \"Coverage\"\n";

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Options for the runs in this file that need no terminal of their own. An entry of `env` with a
// value sets that variable for the program; the dotenv tests pass nullopt for a variable that the
// program must not find set.
RunOptions in(const std::filesystem::path& cwd, EnvChanges env = {}) {
  RunOptions options;
  options.cwd = cwd;
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(30);
  return options;
}

// Starts vortan in the top directory of `dir`. Tests that start lower, or change the environment,
// call run_vortan with `in` themselves.
RunOutput vortan_in(const TempDir& dir, const std::vector<std::string>& args) {
  return testing::run_vortan(args, in(dir.path()));
}

// Compares whole streams rather than parts, so a stray line on either one fails the case. The
// table pins a split: usage errors exit with 2 and speak on standard error, while the notices and
// the guide for a mistyped command exit with 1 and go to standard output, leaving standard error
// empty.
TEST(CliE2e, ExitStatusesAndStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output; "*" to skip
    std::string err;  // exact standard error; "*" to skip
  };
  // The tail of usage errors raised within `run`. It opens with a newline, which puts a blank line
  // between message and usage, so the message before it must end with a newline of its own.
  const std::string usage_hint_run =
      "\nUsage: vortan run [OPTIONS] [TASKS]... [-- <ARGS>...]\n\n"
      "For more information, try '--help'.\n";
  // Messages name an option by its long form however it was typed: `-w` without a value is
  // reported as '--workers <WORKERS>', and `--workers 1 -w 2` counts as one option given twice. A
  // bad byte in a command name is shown as the replacement character, bytes EF BF BD, and the
  // suggestion still works: "r\xff" leads to 'run'. Four bad bytes resemble no command and, like
  // "xyz", give the bare guide without a notice.
  const Case cases[] = {
      {"version", {"--version"}, 0, "vortan 1.0.12\n", ""},
      {"short version", {"-V"}, 0, "vortan 1.0.12\n", ""},
      {"help of run", {"help", "run"}, 0, "*", ""},
      {"missing value",
       {"run", "-w"},
       2,
       "",
       "error: a value is required for '--workers <WORKERS>' but none was supplied\n" +
           usage_hint_run},
      {"repeated option",
       {"run", "a", "--workers", "1", "-w", "2"},
       2,
       "",
       "error: the argument '--workers <WORKERS>' cannot be used multiple times\n" +
           usage_hint_run},
      {"key-value without =",
       {"run", "a", "-k", "abc"},
       2,
       "",
       "error: invalid value 'abc' for '--key-value <KV>': invalid format: 'abc' (use "
       "key=value)\n" +
           usage_hint_run},
      {"invalid UTF-8 value",
       {"run", "a", "-w", "\xff"},
       2,
       "",
       "error: invalid UTF-8 was detected in one or more arguments\n" + usage_hint_run},
      {"shell in capitals",
       {"completions", "Bash"},
       2,
       "",
       "error: invalid value 'Bash' for '<SHELL>'\n"
       "  [possible values: bash, zsh, fish]\n\n"
       "Usage: vortan completions <SHELL>\n\n"
       "For more information, try '--help'.\n"},
      {"missing shell",
       {"completions"},
       2,
       "",
       "error: the following required arguments were not provided:\n  <SHELL>\n\n"
       "Usage: vortan completions <SHELL>\n\n"
       "For more information, try '--help'.\n"},
      {"misspelt command",
       {"tsks"},
       1,
       "\n❓ Unknown: 'tsks' is not a recognized command.\n"
       "💡 Suggestion: Did you mean 'tasks'?\n\n" +
           k_guide,
       ""},
      {"no suggestion, only the guide", {"xyz"}, 1, k_guide, ""},
      {"unknown option after a valid command",
       {"run", "--bogus"},
       1,
       "\n❓ Unknown: '--bogus' is not a recognized option for 'run'.\n" + k_guide,
       ""},
      {"help for a misspelt command",
       {"help", "rn"},
       1,
       "\n❓ Unknown: 'rn' is not a recognized command.\n"
       "💡 Suggestion: Did you mean 'run'?\n\n" +
           k_guide,
       ""},
      {"invalid UTF-8 command",
       {"r\xff"},
       1,
       "\n❓ Unknown: 'r\xEF\xBF\xBD' is not a recognized command.\n"
       "💡 Suggestion: Did you mean 'run'?\n\n" +
           k_guide,
       ""},
      {"invalid UTF-8 without a suggestion", {"\xff\xfe\xfd\xfc"}, 1, k_guide, ""},
      {"help for a valid name in the wrong place", {"help", "run", "run"}, 1, k_guide, ""},
      {"run without tasks and without a terminal",
       {"run", "--dry-run"},
       2,
       "",
       "error: no task to run: name the tasks or give a tag\n"
       "  [TASKS]... or --tag <TAG>\n"
       "  (the task picker needs a terminal on standard input)\n" +
           usage_hint_run},
      {"doctor outside a project", {"doctor"}, 1, "*", "*"},
      {"workers that are no number",
       {"run", "a", "-w", "abc"},
       2,
       "",
       "error: invalid value 'abc' for '--workers <WORKERS>': invalid digit found in string\n" +
           usage_hint_run},
      {"workers and jobs",
       {"run", "a", "-j", "2", "-w", "2"},
       2,
       "",
       "error: the argument '--workers <WORKERS>' cannot be used with '--jobs <JOBS>'\n" +
           usage_hint_run},
      {"bare vortan without a terminal",
       {},
       2,
       "",
       "error: no command given: name one, such as 'run <TASKS>...'\n"
       "  (the task picker needs a terminal on standard input)\n\n"
       "Usage: vortan [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {"-C into a directory that is not there",
       {"-C", "missing", "tasks"},
       1,
       "",
       "Error: Cannot change to directory 'missing': No such file or directory (os error 2)\n"},
  };
  TempDir dir;  // no project anywhere above a fresh temporary directory
  // The cases share one directory without a configuration. Those with status 2 therefore also show
  // that a faulty command line is reported as such and not as a missing project: `run --dry-run`
  // complains about missing task names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput result = vortan_in(dir, c.args);
    EXPECT_EQ(result.status, c.status);
    if (c.out != "*") {
      EXPECT_EQ(result.out, c.out);
    }
    if (c.err != "*") {
      EXPECT_EQ(result.err, c.err);
    }
  }
}

TEST(CliE2e, HelpRunPrintsRunsHelpPage) {
  TempDir dir;
  RunOutput result = vortan_in(dir, {"help", "run"});
  EXPECT_EQ(result.status, 0);
  // The opening is checked on its own, since the comparison of the two pages below would also hold
  // if both printed the same wrong text.
  EXPECT_TRUE(
      result.out.starts_with("Run tasks in parallel with caching\n\n"
                             "Usage: vortan run [OPTIONS] [TASKS]... [-- <ARGS>...]\n"))
      << result.out;
  EXPECT_EQ(result.out, vortan_in(dir, {"run", "--help"}).out);
}

// After `help`, the options -h and --help describe the `help` command itself, not the whole
// program, and the page matches that of `help help` exactly.
TEST(CliE2e, HelpOptionOfHelpPrintsItsOwnPage) {
  TempDir dir;
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    RunOutput result = vortan_in(dir, {"help", option});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(
        result.out.starts_with("Print this message or the help of the given subcommand(s)\n\n"
                               "Usage: vortan help [COMMAND]...\n"))
        << result.out;
    EXPECT_EQ(result.out, vortan_in(dir, {"help", "help"}).out);
  }
}

// Output that cannot be written is a failure, told on standard error.
TEST(CliE2e, WriteFailureOnStandardOutputIsReported) {
  // The project lets `tasks` get as far as printing its listing. A write to /dev/full fails with
  // ENOSPC, which is error 28 in the expected message.
  TempDir dir({{"vortan.toml", k_eight_tasks}});
  for (const char* command : {"tasks", "completions bash", "--help"}) {
    SCOPED_TRACE(command);
    // `sh -c` makes the argument after the script $0, so the path of the binary needs no quoting
    // inside the script. The command is pasted in without quotes, so "completions bash" splits
    // into two arguments.
    RunOutput result = testing::run_program(
        "sh", {"-c", "\"$0\" " + std::string(command) + " > /dev/full", testing::vortan_binary()},
        in(dir.path()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Error: Failed to write to standard output: No space left on device (os error "
              "28)\n");
  }
}

TEST(CliE2e, CommandErrorsOutsideAProject) {
  TempDir dir;
  for (const char* command : {"tasks", "graph", "watch"}) {
    SCOPED_TRACE(command);
    RunOutput result = vortan_in(dir, {command});
    EXPECT_EQ(result.status, 1);
    // The discovery error is the user's to fix: on standard output after "✗".
    EXPECT_TRUE(result.out.starts_with("✗ ")) << result.out;
    // `watch` was given no tasks either. The search for a project comes first, so the complaint
    // about missing task names must not show up here; the next test gets that message by running
    // inside a project.
    EXPECT_EQ(result.out.find("Please specify which tasks to watch"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

TEST(CliE2e, WatchWithoutTasksInsideAProject) {
  TempDir dir({{"vortan.toml", k_eight_tasks}});
  RunOutput result = vortan_in(dir, {"watch"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "✗ Please specify which tasks to watch\n");
}

TEST(CliE2e, GuideAndListingShowTheProjectsTasks) {
  // Both commands below start in src/pkg, two levels under the configuration, so the guide and the
  // listing have to find the project by walking up.
  TempDir dir({{"vortan.toml", k_eight_tasks}, {"src/pkg/", ""}});
  RunOutput guide = testing::run_vortan({"lst"}, in(dir / "src/pkg"));
  EXPECT_EQ(guide.status, 1);
  // The guide stops after the first five of the eight sorted tasks; lint, test and zeta are left
  // out. Names are padded to 12 characters and followed by one space: "build" gets 8 spaces, while
  // the 20-character name runs over the column and gets just the one.
  EXPECT_EQ(guide.out, k_guide +
                           "\nDetected Tasks:\n"
                           "  - Deploy       Ship it\n"
                           "  - a_twenty_char_name__ Long name\n"
                           "  - build        Build the wheel\n"
                           "  - coverage     Coverage\n"
                           "  - fmt          Format\n");

  // The descriptions share one column, two spaces after the longest name.
  RunOutput listing = testing::run_vortan({"tasks"}, in(dir / "src/pkg"));
  EXPECT_EQ(listing.status, 0);
  // All eight tasks appear here. The widest name has 20 characters, so "Deploy" with its 6 is
  // followed by 16 spaces to reach the same column.
  EXPECT_EQ(listing.out,
            "  Deploy                Ship it\n"
            "  a_twenty_char_name__  Long name\n"
            "  build                 Build the wheel\n"
            "  coverage              Coverage\n"
            "  fmt                   Format\n"
            "  lint                  No description provided.\n"
            "  test                  Run the tests\n"
            "  zeta                  Last\n");
}

TEST(CliE2e, ListingIntoAClosedPipeEndsQuietly) {
  TempDir dir({{"vortan.toml", k_eight_tasks}});
  // `head -1` leaves after one line, and a later write to the pipe then fails. The shell returns
  // the status of head, the last command, so the quiet end of vortan is read from the empty
  // standard error. A full device, as tested above, must be reported instead.
  RunOutput result = testing::run_program(
      "sh", {"-c", "\"$0\" tasks | head -1", testing::vortan_binary()}, in(dir.path()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "  Deploy                Ship it\n");
  EXPECT_EQ(result.err, "");
}

TEST(CliE2e, LaterKeyValuePairWins) {
  TempDir dir;
  // The task echoes ${a}, so its output tells which pair was used. Unlike --workers, -k may be
  // repeated, even with the same key.
  dir.write("vortan.toml", "[tasks.show]\ncmd = \"echo a=${a}\"\n");
  RunOutput result = vortan_in(dir, {"run", "show", "-k", "a=1", "-k", "a=2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("a=2"), std::string::npos) << result.out;
}

// Colour follows the terminal: the same notice is painted on a terminal and
// plain when NO_COLOR is set (or when output is a pipe, as everywhere above).
TEST(CliE2e, NoticeIsColouredOnATerminal) {
  TempDir dir;
  struct Case {
    const char* name;
    EnvChanges env;
    bool coloured;
  };
  const Case cases[] = {
      {"terminal", {}, true},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PtyOptions options;
    options.cwd = dir.path();
    options.env = c.env;
    auto vortan = testing::PtyProcess::start_vortan({"rn"}, options);
    // A failed start ends the test here, because the lines below use the pointer.
    ASSERT_NE(vortan, nullptr);
    // The exit is awaited before the output is searched, so the checks do not run on a process
    // that is still printing.
    EXPECT_EQ(vortan->wait_exit(), 1);
    const std::string& out = vortan->output();
    EXPECT_NE(out.find("Unknown:"), std::string::npos) << out;
    // Comparing the search result with `coloured` covers both directions: the bold yellow notice
    // must be there on a terminal and absent with NO_COLOR. The next check is wider: with NO_COLOR
    // no escape sequence may appear at all.
    EXPECT_EQ(out.find("\x1b[1;33m❓ Unknown:\x1b[0m") != std::string::npos, c.coloured) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << out;
  }
}

// What people type: a task name without `run`, `-j`, `-C`, and a
// sub-package inside a larger project.
TEST(CliE2e, CommandLineConventions) {
  // `app` is the project. The tutorial below it has a pyproject.toml of its own that says nothing
  // about vortan, and `elsewhere` lies beside the project.
  TempDir outer(Files{{"app/vortan.toml", "[tasks.test]\ncmd = \"echo tested\"\n"},
                      {"app/examples/tutorial/pyproject.toml", "[project]\nname = \"tutorial\"\n"},
                      {"elsewhere/", ""}});
  const std::filesystem::path app = outer / "app";
  struct Case {
    const char* name;
    std::filesystem::path cwd;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or "~" followed by a part of it
  };
  // `test` is a task of this project, so the answer proposes 'vortan run test' and the guide is
  // left out. -C takes effect before the project is searched for: an absolute path leads from
  // `elsewhere` to app, and the relative "app" works from the outer directory. In the tutorial the
  // search must pass over the nearer pyproject.toml and reach app/vortan.toml, which the listed
  // name "test " shows.
  const Case cases[] = {
      {"a task name where a command goes",
       app,
       {"test"},
       1,
       "\n❓ Unknown: 'test' is not a recognized command.\n💡 Did you mean 'vortan run test'?\n"},
      {"-j", app, {"run", "test", "-j", "2"}, 0, "~tested\n"},
      {"--jobs", app, {"run", "--jobs=3", "test"}, 0, "~tested\n"},
      {"-C", outer / "elsewhere", {"-C", app.string(), "run", "test"}, 0, "~tested\n"},
      {"-C relative, then a task name",
       outer.path(),
       {"-C", "app", "test"},
       1,
       "~Did you mean 'vortan run test'?"},
      {"a sub-package's own pyproject.toml", app / "examples/tutorial", {"tasks"}, 0, "~test "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput result = testing::run_vortan(c.args, in(c.cwd));
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    // The "~" is cut off and the rest is looked for anywhere in the output; without the mark the
    // whole output must be equal.
    if (c.out.starts_with("~")) {
      EXPECT_NE(result.out.find(c.out.substr(1)), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, "");
  }
}

class DotenvE2e : public ::testing::Test {
 protected:
  const std::string info_ = "ℹ Environment variables loaded from .env\n";
  TempDir dir_{
      {{"vortan.toml", "[tasks.show]\ncmd = \"echo got=$VORTAN_E2E_DOTENV\"\n"}, {"sub/", ""}}};

  // Runs the task from `cwd` with the variable set to `outer`. Without `outer` the variable is
  // passed as nullopt, so a value in the tester's own environment does not decide the outcome:
  // what follows "got=" comes from a .env file or is empty.
  RunOutput show(const std::filesystem::path& cwd,
                 std::optional<std::string> outer = std::nullopt) {
    return testing::run_vortan({"run", "show"}, in(cwd, {{"VORTAN_E2E_DOTENV", outer}}));
  }
};

TEST_F(DotenvE2e, LoadsFromTheStartingDirectory) {
  // A comment line, the word `export` and double quotes are accepted. The quotes are taken off and
  // the space between them is kept, so the task sees "from file".
  dir_.write(".env", "# settings\nexport VORTAN_E2E_DOTENV=\"from file\"\n");
  RunOutput result = show(dir_.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with(info_)) << result.out;
  EXPECT_NE(result.out.find("got=from file"), std::string::npos) << result.out;
}

TEST_F(DotenvE2e, EnvironmentWinsButTheLineIsPrinted) {
  // Both sources set the variable, and the value in the environment stays. The info line tells
  // that the file was read, not that a value was taken from it.
  dir_.write(".env", "VORTAN_E2E_DOTENV=from-file\n");
  RunOutput result = show(dir_.path(), "from-environment");
  EXPECT_TRUE(result.out.starts_with(info_)) << result.out;
  EXPECT_NE(result.out.find("got=from-environment"), std::string::npos) << result.out;
}

// From a subdirectory the nearest .env up to the project root is read, and
// nothing above the root.
TEST_F(DotenvE2e, NearestFileUpToTheProjectRoot) {
  // A second tree, with the project in `app` and a .env one level above it. Three runs start in
  // app/src/sub, with one file added before the second and one before the third, so a changed
  // result can be put down to that file.
  TempDir outer(Files{{".env", "VORTAN_E2E_DOTENV=from-above\n"},
                      {"app/vortan.toml", "[tasks.show]\ncmd = \"echo got=$VORTAN_E2E_DOTENV\"\n"},
                      {"app/src/sub/", ""}});
  RunOutput above = show(outer / "app/src/sub");
  EXPECT_EQ(above.status, 0) << above.out;
  // The newline right after "got=" shows an empty variable: from-above lies beyond the project
  // root and must not be picked up.
  EXPECT_NE(above.out.find("got=\n"), std::string::npos) << above.out;

  outer.write("app/.env", "VORTAN_E2E_DOTENV=from-root\n");
  RunOutput root = show(outer / "app/src/sub");
  EXPECT_TRUE(root.out.starts_with(info_)) << root.out;
  EXPECT_NE(root.out.find("got=from-root\n"), std::string::npos) << root.out;

  outer.write("app/src/.env", "VORTAN_E2E_DOTENV=from-src\n");
  // app/.env still exists, but app/src/.env is nearer to the starting directory, so its value is
  // the one the task sees.
  RunOutput nearer = show(outer / "app/src/sub");
  EXPECT_NE(nearer.out.find("got=from-src\n"), std::string::npos) << nearer.out;
}

// The lines before a malformed one stay loaded, and one warning on standard
// error names the line where loading stopped.
TEST_F(DotenvE2e, MalformedFileKeepsEarlierLinesAndNamesTheLine) {
  dir_.write(".env", "VORTAN_E2E_DOTENV=early\nthis line is wrong\nLATER=x\n");
  RunOutput result = show(dir_.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // The info line is left out for a file that was not read to its end. The command itself goes on,
  // and its status stays 0.
  EXPECT_EQ(result.out.find("Environment variables loaded"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("got=early"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "⚠ Stopped loading .env at line 2: expected '=' after 'this'\n");
}

TEST_F(DotenvE2e, BinaryGarbageDoesNotStopTheCommand) {
  dir_.write(".env", std::string("\x00\xff\x01=\"\n\x7f", 7));
  RunOutput result = vortan_in(dir_, {"--version"});
  EXPECT_EQ(result.status, 0);
  result = vortan_in(dir_, {"tasks"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "⚠ Stopped loading .env at line 1: expected a variable name\n");
}

TEST_F(DotenvE2e, CompletionScriptStaysClean) {
  dir_.write(".env", "VORTAN_E2E_DOTENV=x\n");
  RunOutput result = vortan_in(dir_, {"completions", "zsh"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("#compdef vortan\n")) << result.out.substr(0, 80);
  // The info line must not mix with the script on standard output. In zsh, compinit looks for
  // "#compdef" on the first line of a completion file, so a line printed above it would keep the
  // script from being registered.
  EXPECT_EQ(result.out.find("Environment variables"), std::string::npos);
}

// The completion scripts, loaded into the real shells.
class CompletionsE2e : public ::testing::Test {
 protected:
  // Returns the script as printed. Status and standard error are checked here, so a failure to
  // generate the script shows up apart from a failure in the shell that loads it.
  std::string script(const char* shell) {
    RunOutput result = vortan_in(dir_, {"completions", shell});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  // The shell runs with the built vortan first on PATH, so that the scripts
  // can ask it for task names.
  RunOutput shell(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd = "") {
    std::string path = std::filesystem::path(testing::vortan_binary()).parent_path().string();
    // getenv gives a null pointer when PATH is unset, and the directory of the binary then stands
    // alone. Otherwise the inherited entries come after it, so a vortan installed there does not
    // take precedence.
    if (const char* inherited = std::getenv("PATH")) {
      path += std::string(":") + inherited;
    }
    return testing::run_program(program, args, in(dir_ / cwd, {{"PATH", path}}));
  }

  // A project whose task names the scripts offer after `run` and `watch`.
  void write_project() {
    dir_.write("proj/vortan.toml",
               "[tasks.lint]\ncmd = \"true\"\n[tasks.test]\ncmd = \"true\"\n"
               "[tasks.Deploy]\ncmd = \"true\"\n");
    // A place below the project root, from which the scripts must still get the task names.
    dir_.write("proj/src/", "");
  }

  TempDir dir_;
};

TEST_F(CompletionsE2e, Bash) {
  dir_.write("vortan.bash", script("bash"));
  write_project();
  struct Case {
    // The text is pasted between the parentheses of an array assignment, so '' stands for an empty
    // word at the cursor.
    const char* words;  // as a bash array body
    // Zero-based index of the word being completed: in "vortan run l" word 2 is "l".
    int cword;
    std::string want;      // the completions, one per line
    std::string cwd = "";  // below the temporary directory
  };
  // An empty word gets options and names together; a started word filters them, so "--t" after
  // `run` leaves --trace and --tag. `watch` offers fewer options than `run`: --dry-run, --json,
  // --report and --affected are not in its list.
  const Case cases[] = {
      // Task names come from the project of the directory the user is in.
      {"vortan run l", 2, "lint\n", "proj/src"},
      {"vortan watch ''", 2,
       "-w\n--workers\n-j\n--jobs\n-k\n--key-value\n--keep-going\n--output\n-f\n--force\n--"
       "explain\n--trace\n--audit\n-t\n--"
       "tag\n-h\n--help\nDeploy\nlint\ntest\n",
       "proj"},
      {"vortan run lint t", 3, "test\n", "proj"},
      {"vortan run --t", 2, "--trace\n--tag\n", "proj"},
      // No project: no names, no message.
      {"vortan watch ''", 2,
       "-w\n--workers\n-j\n--jobs\n-k\n--key-value\n--keep-going\n--output\n-f\n--force\n--"
       "explain\n--trace\n--audit\n-t\n--"
       "tag\n-h\n--help\n"},
      {"vortan ru", 1, "run\n"},
      {"vortan run --w", 2, "--workers\n"},
      {"vortan run test --d", 3, "--dry-run\n"},
      {"vortan ''", 1,
       "-C\n-h\n--help\n-V\n--"
       "version\ninit\nrun\ntasks\nwatch\ndoctor\ngraph\ncompletions\ncache\nhelp\n"},
      {"vortan run --", 2,
       "--workers\n--jobs\n--key-value\n--dry-run\n--json\n--keep-going\n--output\n--force\n--"
       "explain\n--"
       "report\n--trace\n--affected\n--audit\n--tag\n--help\n"},
      {"vortan run --output ''", 3, "failures\ngrouped\nprefixed\nstream\n"},
      {"vortan completions ''", 2, "-h\n--help\nbash\nzsh\nfish\n"},
      {"vortan cache ''", 2, "-h\n--help\nkeygen\npubkey\n"},
      {"vortan completions bash ''", 3, ""},  // the shell is given: nothing more
      {"vortan completions zsh --", 3, ""},
      {"vortan run -w ''", 3, ""},     // a value: nothing to offer
      {"vortan run a -- --w", 4, ""},  // after --, words belong to the task
      {"vortan help gr", 2, "graph\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Bash fills COMP_WORDS and COMP_CWORD itself when Tab is pressed; here they are set by hand
    // and _vortan is called directly, so no terminal is needed. The steps are joined with &&, so a
    // script that fails to load gives a non-zero status. With an empty COMPREPLY the loop runs
    // zero times, prints nothing and still succeeds.
    RunOutput result =
        shell("bash",
              {"--norc", "--noprofile", "-c",
               "source " + (dir_ / "vortan.bash").string() + " && COMP_WORDS=(" + c.words +
                   ") && COMP_CWORD=" + std::to_string(c.cword) +
                   " && _vortan && for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done"},
              c.cwd);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.want);
  }
}

TEST_F(CompletionsE2e, Zsh) {
  std::string text = script("zsh");
  EXPECT_TRUE(text.starts_with("#compdef vortan\n"));
  write_project();
  // The file is named after its function: compinit goes through the fpath directories for files
  // that start with an underscore and reads their first line.
  dir_.write("functions/_vortan", text);
  // -n parses without running, so a syntax error is told here and not as a failed completion in
  // the driver below.
  RunOutput syntax = shell("zsh", {"-n", (dir_ / "functions/_vortan").string()});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  // An interactive zsh on a pseudo-terminal (zpty) types each line, presses
  // Tab, then Ctrl-E and a marker; the echoed line shows what Tab completed.
  // Each line is typed only once the prompt is drawn: before that the line
  // editor is not reading, and the terminal would echo the Tab unexpanded.
  // "RE''ADY" is printed as READY, so its echo never matches.
  dir_.write("drive.zsh", R"(zmodload zsh/zpty
zpty z 'zsh -f -i'
zpty -w z "PS1='Z> '; fpath=($PWD/../functions \$fpath); autoload -U compinit; compinit -u -D; vortan() { :; }"
zpty -w z "print RE''ADY"
zpty -r -m z out '*READY*'
try() {
  zpty -r -m z out '*Z> '
  zpty -w -n z "$1"$'\t\x05 #'"$2"$'\n'
  zpty -r -m z out "*#$2*"
  print -r -- "$out" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\a\b\r\n' |
    sed "s/.*vortan/vortan/; s/ *#$2.*//"
  echo
}
try 'vortan ru' A
try 'vortan run --w' B
try 'vortan run --dry' C
try 'vortan completions f' D
try 'vortan run -w4 --ta' E
try 'vortan completions bash ' F
try 'vortan run De' G
try 'vortan watch lint te' H
zpty -d z
)");
  // Started in the project, whose task names complete after run and watch.
  RunOutput result = shell("zsh", {"-f", "../drive.zsh"}, "proj");
  EXPECT_EQ(result.status, 0) << result.err;
  // One line for each `try`, in order, from "vortan" up to the marker. The driver strips the
  // spaces before the marker, so a space added after a finished word is not seen, while options
  // that take a value end in "=". "completions bash " gains no further word, since nothing more is
  // offered.
  EXPECT_EQ(result.out,
            "vortan run\n"
            "vortan run --workers=\n"
            "vortan run --dry-run\n"
            "vortan completions fish\n"
            "vortan run -w4 --tag=\n"
            "vortan completions bash\n"
            "vortan run Deploy\n"
            "vortan watch lint test\n");
}

TEST_F(CompletionsE2e, Fish) {
  dir_.write("vortan.fish", script("fish"));
  // The relative file name resolves because the shell starts in the temporary directory by
  // default.
  RunOutput syntax = shell("fish", {"--no-config", "-n", "vortan.fish"});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  write_project();
  // `complete -C` prints the candidates for a command line, one per line, with a tab and a
  // description after those that have one. A trailing space in `line` asks for the next word.
  // `line` is put between single quotes, so it must not contain one.
  auto complete = [&](const std::string& line, const std::string& cwd = "") {
    RunOutput result =
        shell("fish",
              {"--no-config", "-c",
               "source " + (dir_ / "vortan.fish").string() + "; complete -C '" + line + "'"},
              cwd);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  EXPECT_EQ(complete("vortan run l", "proj"), "lint\n");
  EXPECT_EQ(complete("vortan watch ", "proj/src"), "Deploy\nlint\ntest\n");
  // Outside the project there are no task names. Fish is not given options for an empty word
  // either, unlike bash above, so nothing is left.
  EXPECT_EQ(complete("vortan watch "), "");
  EXPECT_EQ(complete("vortan completions "), "bash\nfish\nzsh\n");
  EXPECT_EQ(complete("vortan cache "), "keygen\npubkey\n");
  // Once the shell is given, nothing more: no values, options or file names.
  EXPECT_EQ(complete("vortan completions bash "), "");
  EXPECT_EQ(complete("vortan completions fish -"), "");
  // The added newline lets the first candidate match as well. Searching for newline, name and tab
  // finds whole names at the start of a line, not a word inside a description.
  std::string top = "\n" + complete("vortan ");
  for (const char* name :
       {"init", "run", "tasks", "watch", "doctor", "graph", "completions", "cache"}) {
    EXPECT_NE(top.find(std::string("\n") + name + "\t"), std::string::npos) << name << top;
  }
  std::string run = complete("vortan run --");
  for (const char* option : {"--workers\t", "--key-value\t", "--dry-run\t", "--tag\t"}) {
    EXPECT_NE(run.find(option), std::string::npos) << option << run;
  }
}

}  // namespace
}  // namespace vortan
