/*
 * Compares the usage texts with exact expected output, on plain consoles and, where colour
 * matters, on colour ones. config_with builds small configurations in memory, so no project file
 * is read. The suggestion test takes its candidates from the real command line definition, while
 * the others pass their words and tasks directly. Column widths and order are part of the
 * expectations, so a change to spacing or sorting in the printing code shows up here.
 */
#include "cli/usage.h"

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "testing/string_console.h"

namespace vortan {
namespace {

// An empty description is not assigned, so the task keeps TaskConfig's default, which the listing
// test sees as "No description provided." If a name is repeated, the later task replaces the
// earlier one.
Config config_with(const std::vector<std::pair<std::string, std::string>>& tasks) {
  Config config;
  for (const auto& [name, description] : tasks) {
    TaskConfig task;
    task.cmd = "true";
    if (!description.empty()) {
      task.description = description;
    }
    config.tasks[name] = task;
  }
  return config;
}

TEST(Usage, SuggestsTheNearestCommand) {
  struct Case {
    const char* word;
    std::optional<std::string> want;
  };
  // Two edits is the limit: "graf" becomes "graph" by changing f to p and adding h, but the empty
  // word needs three insertions to reach "run" and so gets no suggestion.
  const Case cases[] = {
      {"rn", "run"},          {"tsks", "tasks"},
      {"grph", "graph"},      {"completion", "completions"},
      {"graf", "graph"},   // distance 2 still counts
      {"in", "init"},      // 2 from init and from run: the earlier one wins
      {"wacth", "watch"},  // a transposition costs two edits
      {"list", std::nullopt}, {"test", std::nullopt},
      {"doc", std::nullopt},  {"xyz", std::nullopt},
      {"RUN", std::nullopt},  // case-sensitive: 3 edits
      {"r\xc3\xbcn", "run"},  // ü is one character, not two bytes
      {"r\xffn", "run"},      // an invalid byte is one character
      {"", std::nullopt},
  };
  // The expectations depend on the real subcommands and their order: adding or moving one can
  // change a row, above all the tie for "in".
  auto names = subcommand_names(build_cli_command());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(suggest_command(c.word, names), c.want);
  }
}

TEST(Usage, UnknownNoticeText) {
  testing::StringConsole console;
  print_unknown_notice(console, "rn", "run");
  EXPECT_EQ(console.out_text(),
            "\n❓ Unknown: 'rn' is not a recognized command.\n"
            "💡 Suggestion: Did you mean 'run'?\n\n");

  testing::StringConsole colour(true);
  print_unknown_notice(colour, "rn", "run");
  EXPECT_EQ(colour.out_text(),
            "\n\x1b[1;33m❓ Unknown:\x1b[0m '\x1b[31mrn\x1b[0m' is not a recognized command.\n"
            "\x1b[1;36m💡 Suggestion:\x1b[0m Did you mean '\x1b[1;32mrun\x1b[0m'?\n\n");
}

TEST(Usage, GuideWithoutAProjectEndsAfterTheUsageLine) {
  testing::StringConsole console;
  print_usage_guide(console, std::nullopt);
  EXPECT_EQ(console.out_text(), "\n--- Vortan Usage Guide ---\nUsage: vortan [COMMAND]\n");

  testing::StringConsole colour(true);
  print_usage_guide(colour, std::nullopt);
  EXPECT_EQ(colour.out_text(),
            "\x1b[1;34m\n--- Vortan Usage Guide ---\x1b[0m\n"
            "Usage: \x1b[32mvortan\x1b[0m \x1b[36m[COMMAND]\x1b[0m\n");
}

TEST(Usage, GuideShowsTheFirstFiveTasksInByteOrder) {
  // Eight tasks, given out of order, against a limit of five: lint, test and zeta sort last and
  // must be missing. The name of 20 characters exceeds the 12 column width and must appear uncut.
  Config config = config_with({{"test", "Run tests"},
                               {"lint", ""},
                               {"a_twenty_char_name__", "Long"},
                               {"Build", "Capital first"},
                               {"deploy", "Ship"},
                               {"fmt", "Format"},
                               {"zeta", "Last"},
                               {"coverage", "Cover"}});
  testing::StringConsole console;
  print_usage_guide(console, config);
  EXPECT_EQ(console.out_text(),
            "\n--- Vortan Usage Guide ---\n"
            "Usage: vortan [COMMAND]\n"
            "\n"
            "Detected Tasks:\n"
            "  - Build        Capital first\n"
            "  - a_twenty_char_name__ Long\n"
            "  - coverage     Cover\n"
            "  - deploy       Ship\n"
            "  - fmt          Format\n");

  // An empty configuration is not the same as none: the heading is still printed, as the last
  // line.
  testing::StringConsole empty;
  print_usage_guide(empty, Config{});
  EXPECT_TRUE(empty.out_text().ends_with("\nDetected Tasks:\n"));
}

TEST(Usage, ListsEveryTaskPlainly) {
  testing::StringConsole console(true);  // the listing never uses colour
  // The longest name has 20 characters, so names are padded to 21 and one space follows: "Build"
  // is followed by 17 spaces. The accented name counts as 3 characters though it takes 5 bytes,
  // and it sorts last because its first byte is above the ASCII range.
  list_tasks(console, config_with({{"test", "Run tests"},
                                   {"a_twenty_char_name__", "Long"},
                                   {"Build", ""},
                                   {"\xc3\xa9t\xc3\xa9", "Summer"}}));
  EXPECT_EQ(console.out_text(),
            "  Build                 No description provided.\n"
            "  a_twenty_char_name__  Long\n"
            "  test                  Run tests\n"
            "  \xc3\xa9t\xc3\xa9                   Summer\n");

  // A name of 16 characters moves the column for every task, two spaces
  // after it; short names alone keep the usual one.
  testing::StringConsole short_names;
  list_tasks(short_names, config_with({{"lint", "Lint"}, {"typecheck-strict", "Types"}}));
  EXPECT_EQ(short_names.out_text(),
            "  lint              Lint\n"
            "  typecheck-strict  Types\n");
  testing::StringConsole usual;
  // With no long name the width stays 15, so "lint" is followed by 11 spaces of padding and the
  // separator.
  list_tasks(usual, config_with({{"lint", "Lint"}}));
  EXPECT_EQ(usual.out_text(), "  lint            Lint\n");

  testing::StringConsole empty;
  list_tasks(empty, Config{});
  EXPECT_EQ(empty.out_text(), "");
}

TEST(Usage, UnknownNoticeShowsInvalidBytesAsTaskOutputDoes) {
  // One U+FFFD for each ill-formed sequence, as everywhere text is shown.
  testing::StringConsole console;
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  // The bytes e2 9c begin a three-byte character that never ends, so the two together must give a
  // single U+FFFD.
  print_unknown_notice(console,
                       "a\xff"
                       "b\xe2\x9c",
                       "run");
  EXPECT_NE(console.out_text().find("'a\xEF\xBF\xBD"
                                    "b\xEF\xBF\xBD'"),
            std::string::npos);
}

}  // namespace
}  // namespace vortan
