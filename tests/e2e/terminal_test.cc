// Terminal behaviour seen through a pseudo-terminal: the progress bar of a
// parallel run and the interactive task picker, plus what happens to both
// without a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include "testing/pty.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::PtyOptions;
using testing::PtyProcess;
using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// A plain byte search, so escape sequences and UTF-8 symbols can be looked for as they stand. An
// empty `part` is found at position 0 and gives true.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string screen_dump(const PtyProcess& process) { return "screen:\n" + process.screen().text(); }

// Raw mode switches these three local flags off, so finding them set shows that the terminal went
// back to line editing with echo and signal keys. Call it after `wait_exit`; while the picker is
// open the flags may still be off.
void expect_terminal_restored(const PtyProcess& process) {
  termios settings = process.settings();
  EXPECT_TRUE(settings.c_lflag & ECHO);
  EXPECT_TRUE(settings.c_lflag & ICANON);
  EXPECT_TRUE(settings.c_lflag & ISIG);
}

// Equal sleeps make the stages of a two-worker run predictable: two tasks run side by side for
// about half a second, then the third runs alone for as long. That gives the bar time to show both
// "(2 active)" and "(1 active)".
const char* const k_parallel_project =
    "[tasks.a]\ncmd = \"sleep 0.5\"\n"
    "[tasks.b]\ncmd = \"sleep 0.5\"\n"
    "[tasks.c]\ncmd = \"sleep 0.5\"\n";

// Three tasks on two workers: the bar shows the workers' messages and the
// count while they run, and is gone from the screen before the summary, also
// on a terminal too narrow for the bar's line.
TEST(ProgressE2e, BarShowsWhileRunningAndIsGoneBeforeTheSummary) {
  TempDir project(Files{{"vortan.toml", k_parallel_project}});
  // Both widths share one project directory. At 30 columns only the text that still fits is
  // checked before the summary; the checks that the bar is gone hold for both.
  for (unsigned short columns : {80, 30}) {
    SCOPED_TRACE(columns);
    auto vortan = PtyProcess::start_vortan(
        {"run", "a", "b", "c", "-w", "2"},
        PtyOptions{.cwd = project.path(), .env = {}, .rows = 24, .columns = columns});
    ASSERT_NE(vortan, nullptr);
    ASSERT_EQ(vortan->wait_exit(), 0) << vortan->output();
    const std::string& raw = vortan->output();
    // This has to stop the test: without a match `find` returns npos, and `raw.substr(npos)` below
    // would throw.
    ASSERT_TRUE(contains(raw, "Summary:")) << raw;
    std::string before_summary = raw.substr(0, raw.find("Summary:"));
    EXPECT_TRUE(contains(before_summary, "(1 active)")) << raw;
    if (columns == 80) {
      EXPECT_TRUE(contains(before_summary, "(2 active)")) << raw;
      EXPECT_TRUE(contains(before_summary, "] 0/3")) << raw;
      // Two tasks are done and the third is still running, the same stage that shows "(1 active)".
      EXPECT_TRUE(contains(before_summary, "] 2/3")) << raw;
      EXPECT_TRUE(contains(before_summary, "\x1b[36m")) << "the bar is coloured on a terminal";
    }
    std::string after_summary = raw.substr(raw.find("Summary:"));
    EXPECT_FALSE(contains(after_summary, "Running:")) << raw;
    EXPECT_FALSE(contains(after_summary, "[00:")) << raw;
    // The raw output keeps every byte ever written, including bar frames erased later. Only the
    // emulated screen tells what a user is left with.
    std::string screen = vortan->screen().text();
    EXPECT_TRUE(contains(screen, "Summary:")) << screen;
    EXPECT_FALSE(contains(screen, "[00:")) << screen;
    EXPECT_FALSE(contains(screen, "active)")) << screen;
    EXPECT_FALSE(contains(screen, "in flight")) << screen;
    EXPECT_FALSE(contains(screen, "Waiting for dependencies")) << screen;
  }
}

// The bar estimates the time left once every running task has run before.
TEST(ProgressE2e, TimeLeftShowsOnceTheTasksHaveRunBefore) {
  TempDir project(Files{{"vortan.toml", k_parallel_project}});
  // The order matters: the first pass runs the tasks for the first time and must show no estimate,
  // and the second finds what that run left in the same project. Creating the project inside the
  // loop would make the second pass a first run too.
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    auto vortan = PtyProcess::start_vortan(
        {"run", "a", "b", "c", "-w", "2"},
        PtyOptions{.cwd = project.path(), .env = {}, .rows = 24, .columns = 100});
    ASSERT_NE(vortan, nullptr);
    ASSERT_EQ(vortan->wait_exit(), 0) << vortan->output();
    const std::string& raw = vortan->output();
    std::string before_summary = raw.substr(0, raw.find("Summary:"));
    // Comparing with `known` checks absence in the first pass and presence in the second. The text
    // stops before the last digit, so any estimate under ten seconds matches, such as 00:00:01.
    EXPECT_EQ(contains(before_summary, " ETA 00:00:0"), known) << raw;
    EXPECT_FALSE(contains(vortan->screen().text(), "ETA")) << vortan->screen().text();
  }
}

TEST(ProgressE2e, OneWorkerRunsWithoutABar) {
  TempDir project(Files{{"vortan.toml", k_parallel_project}});
  auto vortan = PtyProcess::start_vortan({"run", "a", "b", "-w", "1"},
                                         PtyOptions{.cwd = project.path(), .env = {}});
  ASSERT_NE(vortan, nullptr);
  ASSERT_EQ(vortan->wait_exit(), 0) << vortan->output();
  EXPECT_TRUE(contains(vortan->output(), "Summary:")) << vortan->output();
  EXPECT_FALSE(contains(vortan->output(), "[00:")) << vortan->output();
  EXPECT_FALSE(contains(vortan->output(), "active)")) << vortan->output();
}

TEST(ProgressE2e, NoColourWhenNoColorIsSet) {
  TempDir project(Files{{"vortan.toml", k_parallel_project}});
  auto vortan = PtyProcess::start_vortan(
      {"run", "a", "b", "-w", "2"},
      PtyOptions{.cwd = project.path(), .env = {{"NO_COLOR", "1"}}, .rows = 24, .columns = 80});
  ASSERT_NE(vortan, nullptr);
  ASSERT_EQ(vortan->wait_exit(), 0) << vortan->output();
  // Shows that the bar was really drawn; otherwise the colour check below would pass on a run
  // without one.
  EXPECT_TRUE(contains(vortan->output(), "(1 active)")) << vortan->output();
  // The start of the foreground colour codes 30 to 37, among them the \x1b[36m that the bar uses
  // when colour is allowed.
  EXPECT_FALSE(contains(vortan->output(), "\x1b[3")) << vortan->output();
}

TEST(ProgressE2e, NothingOfTheBarWhenStandardErrorIsNotATerminal) {
  TempDir project(Files{{"vortan.toml", k_parallel_project}});
  testing::RunOptions options;
  options.cwd = project.path();
  auto result = testing::run_vortan({"run", "a", "b", "c", "-w", "2"}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Summary:")) << result.out;
  EXPECT_FALSE(contains(result.err, "Running:")) << result.err;
  EXPECT_FALSE(contains(result.err, "/3")) << result.err;
  EXPECT_FALSE(contains(result.err, "\x1b[")) << result.err;
}

// Declared out of alphabetical order, so a picker that kept the file's order would not pass the
// sorted-list check.
const char* const k_picker_project =
    "[tasks.test]\ncmd = \"echo test-ran\"\n"
    "[tasks.lint]\ncmd = \"echo lint-ran\"\n"
    "[tasks.format]\ncmd = \"echo format-ran\"\n";

// Starts vortan without arguments and returns once the help line is on the screen, so that keys
// are not sent before the picker is up. The result is null if the process did not start, which
// callers must check. If the picker does not appear, the failure is recorded but the process is
// still returned.
std::unique_ptr<PtyProcess> open_picker(const TempDir& project) {
  auto vortan = PtyProcess::start_vortan(
      {}, PtyOptions{.cwd = project.path(), .env = {}, .rows = 24, .columns = 80});
  if (vortan && !vortan->wait_for_screen("↑↓ to move, enter to select, esc to exit")) {
    ADD_FAILURE() << "no picker shown: " << vortan->output();
  }
  return vortan;
}

TEST(PickerE2e, ListsSortedFiltersOnTypingAndRunsTheChoice) {
  TempDir project(Files{{"vortan.toml", k_picker_project}});
  auto vortan = open_picker(project);
  ASSERT_NE(vortan, nullptr);
  EXPECT_EQ(vortan->screen().lines(),
            (std::vector<std::string>{"? Select a task to run:", "❯ format", "  lint", "  test",
                                      "↑↓ to move, enter to select, esc to exit"}));

  vortan->write("li");
  // Keys are handled asynchronously, so wait for the redraw: the prompt, three tasks and the help
  // line make five lines, and with only `lint` matching three remain.
  ASSERT_TRUE(vortan->wait_until([&] { return vortan->screen().lines().size() == 3; }))
      << screen_dump(*vortan);
  EXPECT_EQ(vortan->screen().lines(),
            (std::vector<std::string>{"? Select a task to run: li", "❯ lint",
                                      "↑↓ to move, enter to select, esc to exit"}));

  vortan->write("\r");
  ASSERT_EQ(vortan->wait_exit(), 0) << vortan->output();
  std::string screen = vortan->screen().text();
  // The list collapses into a single answered line, and the task's own output follows below it.
  EXPECT_TRUE(contains(screen, "✔ Select a task to run: lint\nSelected: lint\n")) << screen;
  EXPECT_TRUE(contains(screen, "lint-ran")) << screen;
  EXPECT_FALSE(contains(screen, "format-ran")) << screen;
  EXPECT_FALSE(contains(screen, "esc to exit")) << screen;
  expect_terminal_restored(*vortan);
}

TEST(PickerE2e, EscOrCtrlCLeavesWithExited) {
  TempDir project(Files{{"vortan.toml", k_picker_project}});
  struct Case {
    const char* name;
    std::string keys;
  };
  // \x1b[B is the down arrow. The last case ends in a lone Esc right after two arrows, so the
  // picker must tell the key from the start of an arrow sequence.
  for (const Case& c :
       {Case{"Esc", "\x1b"}, Case{"Ctrl-C", "\x03"}, Case{"after moving", "\x1b[B\x1b[B\x1b"}}) {
    SCOPED_TRACE(c.name);
    auto vortan = open_picker(project);
    ASSERT_NE(vortan, nullptr);
    vortan->write(c.keys);
    // Leaving the picker counts as success, even by Ctrl-C, unlike the 130 expected when Ctrl-C
    // ends a running task.
    ASSERT_EQ(vortan->wait_exit(), 0) << vortan->output();
    EXPECT_EQ(vortan->screen().lines(), std::vector<std::string>{"Exited."})
        << screen_dump(*vortan);
    expect_terminal_restored(*vortan);
  }
}

// A CI line that forgot its command must fail, not pass having run nothing.
TEST(PickerE2e, WithoutATerminalIsAUsageError) {
  TempDir project(Files{{"vortan.toml", k_picker_project}});
  testing::RunOptions options;
  options.cwd = project.path();
  auto result = testing::run_vortan({}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("error: no command given")) << result.err;
}

// The picker's terminal comes back whatever signal ends vortan: raw mode
// off, the cursor shown again.
TEST(PickerE2e, ASignalThatEndsVortanRestoresTheTerminal) {
  TempDir project(Files{{"vortan.toml", k_picker_project}});
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  // The statuses follow the shell's rule of 128 plus the signal number: SIGTERM is 15, giving 143,
  // and SIGHUP is 1, giving 129.
  for (const Case& c : {Case{"SIGTERM", SIGTERM, 143}, Case{"SIGHUP", SIGHUP, 129}}) {
    SCOPED_TRACE(c.name);
    auto vortan = open_picker(project);
    ASSERT_NE(vortan, nullptr);
    vortan->send_signal(c.signal);
    ASSERT_EQ(vortan->wait_exit(), c.status) << vortan->output();
    expect_terminal_restored(*vortan);
    // The sequence that shows the cursor. Terminal settings do not hold cursor visibility, so it
    // has to be looked for in the output.
    EXPECT_TRUE(contains(vortan->output(), "\x1b[?25h")) << vortan->output();
  }
}

// A task run on its own writes to the terminal and stays in its foreground
// group, so it reads the keyboard as an interactive command would.
TEST(InteractiveTaskE2e, ASingleTaskReadsTheKeyboard) {
  TempDir project(Files{
      {"vortan.toml", "[tasks.ask]\ncmd = \"printf 'name? '; read answer; echo got-$answer\"\n"}});
  auto vortan =
      PtyProcess::start_vortan({"run", "ask"}, PtyOptions{.cwd = project.path(), .env = {}});
  ASSERT_NE(vortan, nullptr);
  ASSERT_TRUE(vortan->wait_for("name? ")) << vortan->output();
  vortan->write("alice\r");
  ASSERT_EQ(vortan->wait_exit(), 0) << vortan->output();
  // The terminal's echo alone would show "alice"; the "got-" prefix appears only if the shell's
  // `read` received the line.
  EXPECT_TRUE(contains(vortan->screen().text(), "got-alice")) << screen_dump(*vortan);
}

// In a parallel run an interactive task waits for the others, then reads
// the keyboard; Ctrl-C while it runs ends the run as ever. (`exec`: a
// Ctrl-C that reaches the shell between its fork and the child's start
// leaves the child for the grace period.)
TEST(InteractiveTaskE2e, WaitsForTheOthersThenReadsTheKeyboard) {
  // `ask` is not requested but comes in as a dependency of `serve`. With two workers it could
  // start beside `slow`, so only its `interactive` key holds it back.
  TempDir project(
      Files{{"vortan.toml",
             "[tasks.slow]\ncmd = \"sleep 0.3; echo slow-done\"\n"
             "[tasks.ask]\ncmd = \"printf 'name? '; read answer; echo got-$answer\"\n"
             "interactive = true\n"
             "[tasks.serve]\ncmd = \"echo serving; exec sleep 30\"\ninteractive = true\n"
             "depends_on = [\"ask\"]\n"}});
  auto vortan = PtyProcess::start_vortan({"run", "slow", "serve", "-w", "2"},
                                         PtyOptions{.cwd = project.path(), .env = {}});
  ASSERT_NE(vortan, nullptr);
  ASSERT_TRUE(vortan->wait_for("name? ")) << vortan->output();
  // The prompt is already out here, so `slow` must have finished and been reported before `ask`
  // started.
  EXPECT_TRUE(contains(vortan->screen().text(), "✔ slow (ok)")) << screen_dump(*vortan);
  vortan->write("alice\r");
  // Ctrl-C must not be sent before `serve` is running, or it would hit another stage of the run.
  ASSERT_TRUE(vortan->wait_for("serving")) << vortan->output();
  vortan->write("\x03");
  // 130 is 128 plus SIGINT's number 2.
  EXPECT_EQ(vortan->wait_exit(), 130) << vortan->output();
  EXPECT_TRUE(contains(vortan->screen().text(), "got-alice")) << screen_dump(*vortan);
  EXPECT_TRUE(contains(vortan->output(), "Cleanup complete")) << vortan->output();
}

}  // namespace
}  // namespace vortan
