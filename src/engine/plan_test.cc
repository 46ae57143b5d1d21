/*
 * Checks the order and the error texts that build_plan gives for configs built in memory. A table
 * of small graphs goes through make_config and joined, so a plan and a failure are both compared
 * as one string. A second table checks the name suggested for an unknown task. The last test plans
 * two large graphs on a small stack, where repeated visits or deep recursion would show.
 */
#include "engine/plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/small_stack.h"

namespace vortan {
namespace {

// The default for `tags` lets a case leave them out: {"a", {}} is a task with neither dependencies
// nor tags.
struct TaskEntry {
  std::string name;
  std::vector<std::string> depends_on;
  std::vector<std::string> tags = {};
};

// Entries are stored by name, so a name listed twice keeps only the values of its last entry.
Config make_config(const std::vector<TaskEntry>& tasks) {
  Config config;
  for (const TaskEntry& entry : tasks) {
    TaskConfig& task = config.tasks[entry.name];
    // Every task gets the same command, as the expected plans differ only by names, dependencies
    // and tags.
    task.cmd = "true";
    task.depends_on = entry.depends_on;
    task.tags = entry.tags;
  }
  return config;
}

// A failed plan yields its message alone, without the suggestion, which has a test of its own
// below. An empty plan yields "".
std::string joined(const Result<std::vector<std::string>>& plan) {
  if (!plan.has_value()) {
    return plan.error().message;
  }
  std::string text;
  for (const std::string& name : *plan) {
    text += (text.empty() ? "" : " ") + name;
  }
  return text;
}

TEST(BuildPlan, OrdersEveryTaskAfterItsDependencies) {
  const Config chain = make_config({{"format", {}}, {"lint", {"format"}}, {"test", {"lint"}}});
  const Config diamond = make_config({{"d", {"b", "c"}}, {"c", {"a"}}, {"b", {"a"}}, {"a", {}}});
  const Config tagged = make_config({{"a", {"dep"}, {"ci"}},
                                     {"b", {}, {"ci", "slow"}},
                                     {"c", {}},
                                     {"dep", {}},
                                     {"x", {}, {"CI"}}});
  struct Case {
    const char* name;
    // A reference is enough even for the configs made inside the table: brace initialization of
    // the aggregate extends such a temporary's life to that of `cases`.
    const Config& config;
    std::vector<std::string> requested;
    std::optional<std::string> tag;
    std::string want;
  };
  // The expected order need not follow the request: {"c", "a", "b"} gives "a b c", and `c`
  // requested with the tag "ci" still comes after `a` and `b`. In the two-task cycle the request
  // is `b`, yet the message names `a`, whose dependency leads back to `b`.
  const Case cases[] = {
      {"chain", chain, {"test"}, std::nullopt, "format lint test"},
      {"repeated name", chain, {"lint", "lint"}, std::nullopt, "format lint"},
      {"task and its own dependency", chain, {"test", "format"}, std::nullopt, "format lint test"},
      {"diamond", diamond, {"d"}, std::nullopt, "a b c d"},
      {"dependencies in declared order",
       make_config({{"t", {"z", "y"}}, {"y", {}}, {"z", {}}}),
       {"t"},
       std::nullopt,
       "z y t"},
      {"unrelated tasks in name order",
       make_config({{"b", {}}, {"a", {}}, {"c", {}}}),
       {"c", "a", "b"},
       std::nullopt,
       "a b c"},
      {"tag, case-sensitive", tagged, {}, "ci", "dep a b"},
      {"tag with a name", tagged, {"c"}, "ci", "dep a b c"},
      {"tag nobody carries", tagged, {}, "nothing", "No task has the tag 'nothing'."},
      {"tag nobody carries, with a name", tagged, {"c"}, "Ci", "No task has the tag 'Ci'."},
      {"unknown names: the last one requested",
       chain,
       {"x", "y"},
       std::nullopt,
       "Task 'y' not found."},
      {"unknown dependency",
       make_config({{"a", {"ghost"}}}),
       {"a"},
       std::nullopt,
       "Task 'ghost' not found."},
      {"cycle",
       make_config({{"a", {"b"}}, {"b", {"a"}}}),
       {"b"},
       std::nullopt,
       "Circular dependency at 'a'"},
      {"self dependency",
       make_config({{"a", {"a"}}}),
       {"a"},
       std::nullopt,
       "Circular dependency at 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(build_plan(c.config, c.requested, c.tag)), c.want);
  }
}

// "tset" is two single-letter replacements away from "test", still within the limit of two edits.
// "est" is one letter short of both "Test" and "test", and the tie goes to "Test" because 'T'
// sorts before 't' byte-wise. No name is near "deploy", so the suggestion stays empty.
TEST(BuildPlan, UnknownTaskSuggestsTheClosestName) {
  const Config config = make_config({{"test", {}}, {"lint", {}}, {"format", {}}, {"Test", {}}});
  struct Case {
    const char* name;
    std::string requested;
    std::string want;
  };
  const Case cases[] = {
      {"transposed letters", "tset", "test"},
      {"missing letter", "fomat", "format"},
      {"tie: the first name byte-wise", "est", "Test"},
      {"nothing close", "deploy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = build_plan(config, {c.requested}, std::nullopt);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message, "Task '" + c.requested + "' not found.");
    EXPECT_EQ(plan.error().suggestion, c.want);
  }
}

// A 50,000-task chain and a 40-layer lattice of three tasks each depending on
// all three of the next layer: each task must be placed once, in linear time
// and without deep recursion.
TEST(BuildPlan, LongChainsAndWideLatticesArePlacedOnce) {
  Config chain;
  const int length = 50000;
  // The offset keeps each number at six digits, so byte-wise and numeric order agree: t100000 up
  // to t149999.
  auto name = [](int i) { return "t" + std::to_string(100000 + i); };
  for (int i = 0; i < length; ++i) {
    // Each task depends on the next one and the last on none, so requesting name(0) pulls in the
    // whole chain and the plan must come out reversed.
    chain.tasks[name(i)].depends_on =
        i + 1 < length ? std::vector{name(i + 1)} : std::vector<std::string>{};
  }
  // Between node(0, 0) and the bottom layer there are 3^39 different paths, so a planner that
  // walked a shared dependency again for each path would not finish.
  Config lattice;
  auto node = [](int layer, int k) {
    // Adding 10 keeps the layer at two digits, so the first three characters identify it: "l10"
    // for layer 0, "l49" for layer 39.
    return "l" + std::to_string(10 + layer) + "_" + std::to_string(k);
  };
  for (int layer = 0; layer < 40; ++layer) {
    for (int k = 0; k < 3; ++k) {
      auto& dependencies = lattice.tasks[node(layer, k)].depends_on;
      // The bottom layer adds nothing here, but the lookup above has already created its tasks.
      for (int j = 0; layer + 1 < 40 && j < 3; ++j) {
        dependencies.push_back(node(layer + 1, j));
      }
    }
  }
  // Optionals let the results be declared out here and filled in by the lambda.
  std::optional<Result<std::vector<std::string>>> chain_plan;
  std::optional<Result<std::vector<std::string>>> lattice_plan;
  testing::run_on_small_stack([&] {
    chain_plan = build_plan(chain, {name(0)}, std::nullopt);
    lattice_plan = build_plan(lattice, {node(0, 0)}, std::nullopt);
  });
  ASSERT_TRUE(chain_plan->has_value());
  ASSERT_EQ((*chain_plan)->size(), static_cast<std::size_t>(length));
  EXPECT_EQ((*chain_plan)->front(), name(length - 1));
  EXPECT_EQ((*chain_plan)->back(), name(0));
  ASSERT_TRUE(lattice_plan->has_value());
  // The first star opens the optional and the second the Result, which is why has_value() is
  // asserted first.
  const auto& plan = **lattice_plan;
  // Layer 39 is placed first, then layer 38, ...; only node(0, 0) of the top
  // layer is requested.
  ASSERT_EQ(plan.size(), 39U * 3U + 1U);
  EXPECT_EQ(plan.front(), node(39, 0));
  EXPECT_EQ(plan.back(), node(0, 0));
  // Neighbours of one layer share a prefix, so equality is allowed; a rise would mean a task was
  // placed before one it depends on.
  for (std::size_t i = 1; i < plan.size(); ++i) {
    EXPECT_GE(plan[i - 1].substr(0, 3), plan[i].substr(0, 3)) << "layer order at " << i;
  }
}

}  // namespace
}  // namespace vortan
