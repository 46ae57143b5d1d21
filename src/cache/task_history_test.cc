/*
 * Checks the history in memory and across a save and load, using a temporary directory for the
 * files. Damaged texts go both to parse, which must refuse them, and through a file to load, which
 * must then know no durations.
 */
#include "cache/task_history.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(TaskHistory, KeepsTheLastFewDurationsAndEstimatesTheirMedian) {
  TaskHistory history;
  EXPECT_FALSE(history.estimate("test").has_value());
  // Six durations against a limit of five, so the first one has to be dropped.
  for (auto d : {9s, 1s, 2s, 100s, 3s, 4s}) {
    history.record("test", d);
  }
  // The oldest (9s) is gone; the median of 1, 2, 100, 3, 4 is 3.
  EXPECT_EQ(history.estimate("test"), std::chrono::nanoseconds(3s));
  EXPECT_EQ(history.last("test"), std::chrono::nanoseconds(4s));
  history.record("lint", 2s);
  history.record("lint", 4s);
  EXPECT_EQ(history.estimate("lint"), std::chrono::nanoseconds(2s));  // the lower middle one
}

TEST(TaskHistory, PersistsAndTreatsDamageAsUnknown) {
  TempDir dir;
  TaskHistory history;
  // The space and the line break in this name are also separators in the file, so it survives only
  // because its length is stored.
  history.record("a b\nc", 1500ms);
  history.record("a b\nc", 2500ms);
  history.record("ci", 0ns);
  ASSERT_TRUE(history.save(dir / ".vortan/history").has_value());
  TaskHistory back = TaskHistory::load(dir / ".vortan/history");
  EXPECT_EQ(back.last("a b\nc"), std::chrono::nanoseconds(2500ms));
  EXPECT_EQ(back.estimate("ci"), std::chrono::nanoseconds(0));
  EXPECT_EQ(back.format(), history.format());

  EXPECT_FALSE(TaskHistory::load(dir / "missing").estimate("ci").has_value());
  struct Case {
    std::string name;
    std::string text;
  };
  // Each text breaks one rule of the format. In "name longer than said" the length 9 exceeds the 5
  // bytes left; "cut short" lacks just the final line break.
  for (const Case& c : std::vector<Case>{
           {"another version", "vortan-history 2\n2 ci 5\n"},
           {"no durations", "vortan-history 1\n2 ci\n"},
           {"negative", "vortan-history 1\n2 ci -5\n"},
           {"too many", "vortan-history 1\n2 ci 1 2 3 4 5 6\n"},
           {"name longer than said", "vortan-history 1\n9 ci 5\n"},
           {"twice", "vortan-history 1\n2 ci 5\n2 ci 6\n"},
           {"cut short", "vortan-history 1\n2 ci 5"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TaskHistory::parse(c.text).has_value());
    dir.write("damaged", c.text);
    EXPECT_FALSE(TaskHistory::load(dir / "damaged").estimate("ci").has_value());
  }
  // A well-formed text of the same shape is accepted, which shows that the cases above fail for
  // their damage alone.
  EXPECT_EQ(TaskHistory::parse("vortan-history 1\n2 ci 5 7\n")->last("ci"),
            std::chrono::nanoseconds(7));
}

}  // namespace
}  // namespace vortan
