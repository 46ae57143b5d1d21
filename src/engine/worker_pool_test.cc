/*
 * Checks the order in which a WorkQueue hands out names, and what clearing it leaves behind.
 * Hand-written push and take sequences pin the rules: lower rank first, arrival order among
 * equals, unranked names last. A long pseudo-random run then compares the queue with a plain list
 * scanned by the same rules. Each test sets the ranks before its first push.
 */
#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <random>

namespace vortan {
namespace {

// One step of a queue's use: push `name`, or take one (an empty name).
struct QueueCase {
  const char* label;
  std::unordered_map<std::string, std::size_t> ranks;
  std::vector<std::string> steps;
  std::vector<std::string> taken;
};

TEST(WorkQueue, HandsOutTheLowestRankFirstThenInArrivalOrder) {
  const std::vector<QueueCase> cases = {
      {"no ranks: first in first out", {}, {"c", "a", "b", "", "", ""}, {"c", "a", "b"}},
      {"ranked, pushed in reverse",
       {{"a", 0}, {"b", 1}, {"c", 2}},
       {"c", "b", "a", "", "", ""},
       {"a", "b", "c"}},
      {"unranked after every ranked one, in arrival order",
       {{"r", 5}},
       {"x", "y", "r", "z", "", "", "", ""},
       {"r", "x", "y", "z"}},
      {"a later, lower rank overtakes one still waiting",
       {{"a", 3}, {"b", 2}, {"c", 0}, {"d", 1}},
       {"a", "b", "", "c", "d", "", "", ""},
       {"b", "c", "d", "a"}},
      {"a name pushed twice comes out twice",
       {{"a", 1}, {"b", 0}},
       {"a", "a", "b", "", "", ""},
       {"b", "a", "a"}},
  };
  for (const QueueCase& c : cases) {
    WorkQueue queue;
    queue.set_ranks(c.ranks);
    std::vector<std::string> taken;
    for (const std::string& step : c.steps) {
      if (step.empty()) {
        auto name = queue.take();
        ASSERT_TRUE(name.has_value()) << c.label;
        taken.push_back(*name);
      } else {
        queue.push(step);
      }
    }
    EXPECT_EQ(taken, c.taken) << c.label;
  }
}

// Against a plain scan of the waiting names (the lowest rank, the earliest
// among equals) over a long mixed run of pushes and takes.
TEST(WorkQueue, AgreesWithAScanOverManyPushesAndTakes) {
  // The fixed seed replays the same sequence on each run, so a reported step can be reproduced.
  std::mt19937 random(38);
  std::unordered_map<std::string, std::size_t> ranks;
  for (std::size_t i = 0; i < 200; ++i) {
    // Some names stay unranked; a few share a rank.
    if (i % 7 != 0) {
      // t1, t51, t101 and t151 all get rank 1, so arrival order has to settle ties between
      // different names; t0, t7, t14 and so on get none.
      ranks["t" + std::to_string(i)] = i % 50;
    }
  }
  WorkQueue queue;
  queue.set_ranks(ranks);
  std::vector<std::string> waiting;
  auto rank_of = [&](const std::string& name) {
    auto it = ranks.find(name);
    return it != ranks.end() ? it->second : SIZE_MAX;
  };
  for (int step = 0; step < 5000; ++step) {
    // Pushes about two times in three, so the backlog grows and takes choose among many names; an
    // empty list forces a push, so a take always has something to return.
    if (waiting.empty() || random() % 3 != 0) {
      std::string name = "t" + std::to_string(random() % 200);
      waiting.push_back(name);
      queue.push(name);
      continue;
    }
    auto first = waiting.begin();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      // Strictly lower, so the earliest of equals stays chosen.
      if (rank_of(*it) < rank_of(*first)) {
        first = it;
      }
    }
    auto name = queue.take();
    ASSERT_TRUE(name.has_value());
    ASSERT_EQ(*name, *first) << "at step " << step;
    waiting.erase(first);
  }
  EXPECT_EQ(queue.clear(), waiting.size());
}

TEST(WorkQueue, ClearDropsWhatWaitsAndTheQueueGoesOn) {
  WorkQueue queue;
  queue.set_ranks({{"a", 0}});
  queue.push("b");
  queue.push("a");
  queue.push("c");
  EXPECT_EQ(queue.clear(), 3u);
  EXPECT_EQ(queue.clear(), 0u);
  queue.push("d");
  queue.push("a");
  // The rank of "a" outlives the clear: pushed after "d", it still comes out first.
  EXPECT_EQ(queue.take(), "a");
  EXPECT_EQ(queue.take(), "d");
}

}  // namespace
}  // namespace vortan
