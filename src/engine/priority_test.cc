#include "engine/priority.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Eight independent checks declared before a chain of five steps, each
// 200 ms: the chain's head has the longest way ahead of it.
struct Unbalanced {
  std::vector<std::string> plan;
  Dependents dependents;
  Estimates known;

  Unbalanced() {
    for (int i = 1; i <= 8; ++i) {
      plan.push_back("check" + std::to_string(i));
    }
    for (int i = 1; i <= 5; ++i) {
      plan.push_back("step" + std::to_string(i));
      if (i > 1) {
        dependents["step" + std::to_string(i - 1)].push_back(plan.back());
      }
    }
    for (const auto& name : plan) {
      known[name] = 200ms;
    }
  }
};

TEST(Priority, UnknownDurationsCountAsTheMedianOfKnownOnes) {
  std::vector<std::string> plan = {"a", "b", "c", "d", "e"};
  Estimates filled = fill_estimates(plan, {{"a", 1s}, {"b", 5s}, {"c", 2s}, {"other", 100s}});
  EXPECT_EQ(filled.at("a"), nanoseconds(1s));
  EXPECT_EQ(filled.at("d"), nanoseconds(2s));
  EXPECT_EQ(filled.at("e"), nanoseconds(2s));
  EXPECT_EQ(fill_estimates(plan, {}).at("a"), nanoseconds(0));
}

TEST(Priority, TheLongestChainStartsFirstTiesInPlanOrder) {
  Unbalanced run;
  auto ranks = start_ranks(run.plan, run.dependents, fill_estimates(run.plan, run.known));
  EXPECT_EQ(ranks.at("step1"), 0U);
  EXPECT_EQ(ranks.at("step2"), 1U);
  EXPECT_EQ(ranks.at("check1"), 4U);  // after steps 1–4, whose chains are longer
  EXPECT_EQ(ranks.at("check8"), 11U);
  EXPECT_EQ(ranks.at("step5"), 12U);  // as long as a check, declared later

  // Nothing known: plan order.
  auto plain = start_ranks(run.plan, run.dependents, fill_estimates(run.plan, {}));
  for (std::size_t i = 0; i < run.plan.size(); ++i) {
    EXPECT_EQ(plain.at(run.plan[i]), i);
  }
}

TEST(Priority, RemainingTimeFollowsTheStartOrder) {
  Unbalanced run;
  auto ranks = start_ranks(run.plan, run.dependents, fill_estimates(run.plan, run.known));
  auto plain = start_ranks(run.plan, run.dependents, fill_estimates(run.plan, {}));
  // On two workers: 1.4 s with the chain first, 1.8 s in plan order.
  EXPECT_EQ(estimate_remaining(run.plan, run.dependents, ranks, run.known, {}, 2),
            nanoseconds(1400ms));
  EXPECT_EQ(estimate_remaining(run.plan, run.dependents, plain, run.known, {}, 2),
            nanoseconds(1800ms));

  // Midway: the chain done up to step 3, step 4 running for 150 ms (an
  // overdue one would count as ending now), every check done.
  RunMoment moment;
  for (int i = 1; i <= 8; ++i) {
    moment.finished["check" + std::to_string(i)] = true;
  }
  for (int i = 1; i <= 3; ++i) {
    moment.finished["step" + std::to_string(i)] = true;
  }
  moment.running["step4"] = 150ms;
  EXPECT_EQ(estimate_remaining(run.plan, run.dependents, ranks, run.known, moment, 2),
            nanoseconds(250ms));
  moment.running["step4"] = 5s;
  EXPECT_EQ(estimate_remaining(run.plan, run.dependents, ranks, run.known, moment, 2),
            nanoseconds(200ms));

  // A running task without a history leaves the end unknown; so does a run
  // with no history at all.
  Estimates partial = run.known;
  partial.erase("step4");
  EXPECT_FALSE(estimate_remaining(run.plan, run.dependents, ranks, partial, moment, 2).has_value());
  EXPECT_FALSE(estimate_remaining(run.plan, run.dependents, ranks, {}, {}, 2).has_value());
}

}  // namespace
}  // namespace vortan
