/*
 * Checks the choice of output mode, the line splitter and the workflow escapes. The mode is tested
 * with a table of flags and environments passed in as plain maps, so the real environment of the
 * test process plays no part.
 */
#include "engine/output_mode.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(OutputMode, ChoiceFollowsFlagThenVariableThenCi) {
  struct Case {
    std::string name;
    std::optional<std::string> flag;
    platform::Env env;
    OutputChoice want;
  };
  // Several rows set two sources at once to show which one wins: "variable" also has CI set to
  // "true", yet expects `Stream`. The GitHub rows show that markers need both GitHub and the
  // grouped mode.
  const Case cases[] = {
      {"default", std::nullopt, {}, {OutputMode::Failures, false}},
      {"flag", "prefixed", {{"VORTAN_OUTPUT", "grouped"}}, {OutputMode::Prefixed, false}},
      {"variable",
       std::nullopt,
       {{"VORTAN_OUTPUT", "stream"}, {"CI", "true"}},
       {OutputMode::Stream, false}},
      {"empty variable", std::nullopt, {{"VORTAN_OUTPUT", ""}}, {OutputMode::Failures, false}},
      {"other ci", std::nullopt, {{"CI", "true"}}, {OutputMode::Grouped, false}},
      {"ci not true", std::nullopt, {{"CI", "1"}}, {OutputMode::Failures, false}},
      {"github", std::nullopt, {{"GITHUB_ACTIONS", "true"}}, {OutputMode::Grouped, true}},
      {"github, grouped asked",
       "grouped",
       {{"GITHUB_ACTIONS", "true"}},
       {OutputMode::Grouped, true}},
      {"github, prefixed asked",
       "prefixed",
       {{"GITHUB_ACTIONS", "true"}},
       {OutputMode::Prefixed, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = choose_output(c.flag, c.env);
    // Checked before the dereference below, which needs a value.
    ASSERT_TRUE(choice.has_value()) << choice.error().message;
    EXPECT_EQ(*choice, c.want);
  }
  // A bad value from the environment must name the variable, so the user knows where to correct
  // it.
  auto wrong = choose_output(std::nullopt, {{"VORTAN_OUTPUT", "loud"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("VORTAN_OUTPUT: invalid output mode 'loud'"),
            std::string::npos);
}

TEST(OutputMode, LineSplitterHoldsPartialLines) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.feed("ab"), std::vector<std::string>{});
  // The held "ab" completes "abc", the doubled break yields an empty line, and "e" waits for
  // `finish`.
  EXPECT_EQ(splitter.feed("c\nd\n\ne"), (std::vector<std::string>{"abc", "d", ""}));
  EXPECT_EQ(splitter.finish(), std::optional<std::string>("e"));
  // The first `finish` took the held text, so a second has nothing to return.
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

TEST(OutputMode, WorkflowCommandsEscapeTheirSeparators) {
  // CR and LF are escaped one by one, while ":" and "," stay as they are in a message.
  EXPECT_EQ(workflow_message("50% a:b,c\r\nd"), "50%25 a:b,c%0D%0Ad");
  EXPECT_EQ(workflow_property("Task 'a:b,c' failed"), "Task 'a%3Ab%2Cc' failed");
}

}  // namespace
}  // namespace vortan
