/*
 * Checks the two steps that settle a run's worker count: reading the text through a table of
 * accepted and rejected spellings, then capping the number by the descriptor limit, with exact
 * values at the edges of both.
 */
#include "engine/worker_count.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(WorkerCount, ParsesWorkerCounts) {
  struct Case {
    const char* name;
    std::string text;
    // Empty means the text must be rejected; only then is `error` compared, so accepted rows leave
    // it blank.
    std::optional<std::uint64_t> want;
    std::string error;
  };
  const Case cases[] = {
      {"auto is the processor count", "auto", 8, ""},
      {"plain number", "3", 3, ""},
      {"leading plus", "+3", 3, ""},
      {"zero parses", "0", 0, ""},
      {"largest value", "18446744073709551615", 18446744073709551615ull, ""},
      {"empty", "", std::nullopt, "cannot parse integer from empty string"},
      {"letters", "abc", std::nullopt, "invalid digit found in string"},
      {"auto is case-sensitive", "Auto", std::nullopt, "invalid digit found in string"},
      {"leading blank", " 3", std::nullopt, "invalid digit found in string"},
      {"trailing blank", "3 ", std::nullopt, "invalid digit found in string"},
      {"minus sign", "-3", std::nullopt, "invalid digit found in string"},
      {"plus alone", "+", std::nullopt, "invalid digit found in string"},
      {"two signs", "++3", std::nullopt, "invalid digit found in string"},
      {"too large", "18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"overflow found before a bad digit", "99999999999999999999x", std::nullopt,
       "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 8 processors matter only to the "auto" row; digits are never capped by them.
    auto count = parse_worker_count(c.text, 8);
    if (c.want) {
      // ASSERT leaves the whole test, so a wrong row can't go on to dereference a missing value,
      // but later rows go unchecked.
      ASSERT_TRUE(count.has_value()) << count.error().message;
      EXPECT_EQ(*count, *c.want);
    } else {
      ASSERT_FALSE(count.has_value());
      EXPECT_EQ(count.error().message, c.error);
    }
  }
  // A processor count of 0 must still give one worker.
  EXPECT_EQ(*parse_worker_count("auto", 0), 1u);
}

TEST(WorkerCount, StaysWithinTheDescriptorLimit) {
  EXPECT_EQ(workers_within_descriptors(64, std::nullopt), 64u);
  EXPECT_EQ(workers_within_descriptors(64, 1u << 20), 64u);
  // 32 descriptors are reserved and each worker needs 8: (256 - 32) / 8 = 28.
  EXPECT_EQ(workers_within_descriptors(64, 256), 28u);
  EXPECT_EQ(workers_within_descriptors(4, 256), 4u);
  EXPECT_EQ(workers_within_descriptors(8, 20), 1u);  // below the reserve: still one
}

}  // namespace
}  // namespace vortan
