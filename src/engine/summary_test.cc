/*
 * Checks the run summary from its parts up: the text of one duration, the choice of the critical
 * path, then whole summaries compared with the printed text. A helper turns pairs of a name and
 * its dependencies into the task map the path search reads, and the printing tests fill a
 * `RunStats` by hand. They capture the output in a `StringConsole` and pass the end time as a
 * fixed offset from `stats.start`, so wall time and savings do not depend on the real clock.
 */
#include "engine/summary.h"

#include <gtest/gtest.h>

#include "testing/string_console.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;
using testing::StringConsole;

TEST(Summary, FormatsDurationsInTheLargestWholeUnit) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds span;
    std::string want;
  };
  // 1005ns is 1.005µs and rounds up to 1.01µs, while 1004ns stays at 1.00µs. 999'996'000ns is
  // 999.996ms, short of a second, so it keeps its unit and prints as 1000.00ms. The longest span
  // leaves no room to add a rounding half before dividing, so it also guards against overflow.
  const Case cases[] = {
      {"zero", 0ns, "0.00ns"},
      {"nanoseconds", 999ns, "999.00ns"},
      {"one microsecond", 1000ns, "1.00µs"},
      {"half up", 1005ns, "1.01µs"},
      {"just below half", 1004ns, "1.00µs"},
      {"quarter second", 250ms, "250.00ms"},
      {"unit chosen before rounding", 999'996'000ns, "1000.00ms"},
      {"seconds", 1500ms, "1.50s"},
      {"minutes stay seconds", 125s, "125.00s"},
      {"negative counts as zero", -5ns, "0.00ns"},
      {"longest span", std::chrono::nanoseconds::max(), "9223372036.85s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_duration(c.span), c.want);
  }
}

// Indexing with `operator[]` gives a task without dependencies its own entry too, with its other
// settings at their defaults; a name listed twice would keep the last list.
std::map<std::string, TaskConfig> tasks_with(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& edges) {
  std::map<std::string, TaskConfig> tasks;
  for (const auto& [name, depends_on] : edges) {
    tasks[name].depends_on = depends_on;
  }
  return tasks;
}

TEST(Summary, CriticalPathIsTheHeaviestChain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> edges;
    std::vector<std::string> plan;
    Durations durations;
    std::vector<std::string> want;
  };
  // The two ties are decided by different orders. `c` lists `b` before `a`, so at 2ms each `b` is
  // kept although the plan has `a` first. Between separate chains the plan decides: both last 2ms,
  // and `y` comes before `x`. Dependencies that weigh nothing are left off the front, so `test`
  // stands alone after two tasks of 0ns.
  const Case cases[] = {
      {"a simple chain",
       {{"format", {}}, {"lint", {"format"}}, {"test", {"lint"}}},
       {"format", "lint", "test"},
       {{"format", 1ms}, {"lint", 2ms}, {"test", 3ms}},
       {"format", "lint", "test"}},
      {"cached dependencies weigh nothing",
       {{"format", {}}, {"lint", {"format"}}, {"test", {"lint"}}},
       {"format", "lint", "test"},
       {{"format", 0ns}, {"lint", 0ns}, {"test", 3ms}},
       {"test"}},
      {"heavier branch wins",
       {{"a", {}}, {"b", {}}, {"c", {"a", "b"}}},
       {"a", "b", "c"},
       {{"a", 1ms}, {"b", 5ms}, {"c", 1ms}},
       {"b", "c"}},
      {"tied dependencies keep the earlier one",
       {{"a", {}}, {"b", {}}, {"c", {"b", "a"}}},
       {"a", "b", "c"},
       {{"a", 2ms}, {"b", 2ms}, {"c", 1ms}},
       {"b", "c"}},
      {"tied chains keep the earlier plan name",
       {{"a", {}}, {"x", {"a"}}, {"b", {}}, {"y", {"b"}}},
       {"a", "b", "y", "x"},
       {{"a", 1ms}, {"x", 1ms}, {"b", 1ms}, {"y", 1ms}},
       {"b", "y"}},
      {"task that never ran counts zero",
       {{"a", {}}, {"b", {"a"}}},
       {"a", "b"},
       {{"a", 4ms}},
       {"a"}},
      {"nothing took time", {{"a", {}}, {"b", {"a"}}}, {"a", "b"}, {{"a", 0ns}, {"b", 0ns}}, {}},
      {"empty plan", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(critical_path(tasks_with(c.edges), c.plan, c.durations).names, c.want);
  }
}

TEST(Summary, CriticalPathOfAVeryLongChainNeedsNoDeepRecursion) {
  constexpr int k_length = 50'000;
  std::map<std::string, TaskConfig> tasks;
  std::vector<std::string> plan;
  Durations durations;
  for (int i = 0; i < k_length; ++i) {
    std::string name = "t" + std::to_string(i);
    if (i > 0) {
      // `plan` does not hold the new name yet, so its last entry is the task before this one.
      tasks[name].depends_on = {plan.back()};
    } else {
      tasks[name];
    }
    plan.push_back(name);
    durations[name] = 1ms;
  }
  Chain chain = critical_path(tasks, plan, durations);
  ASSERT_EQ(chain.names.size(), static_cast<std::size_t>(k_length));
  EXPECT_EQ(chain.names.front(), "t0");
  EXPECT_EQ(chain.names.back(), plan.back());
  EXPECT_EQ(chain.length, k_length * 1ms);
}

TEST(Summary, PrintsCountsTimingAndCriticalPath) {
  StringConsole console;
  RunStats stats;
  stats.start = std::chrono::steady_clock::time_point{} + 10s;
  // The tasks add up to 1.3s and the wall time is 1.25s, so 50ms count as saved by parallelism.
  stats.durations = {{"format", 100ms}, {"lint", 200ms}, {"test", 1s}};
  stats.succeeded = 2;
  stats.cached = 1;
  auto tasks = tasks_with({{"format", {}}, {"lint", {"format"}}, {"test", {"lint"}}});
  print_summary(console, stats, tasks, {"format", "lint", "test"}, stats.start + 1250ms);
  EXPECT_EQ(console.out_text(),
            "\nSummary:\n"
            "  2 succeeded, 1 cached, 0 warned, 0 failed\n"
            "  Total time: 1.25s (50.00ms saved via parallelism)\n"
            "\nCritical Path (Bottleneck):\n"
            "  format 100.00ms ➔ lint 200.00ms ➔ test 1.00s\n"
            "  Tip: Speeding up test will reduce total run time.\n");
}

// The tip names the slowest task of the path, not its last; time saved is
// said only when something was saved, by parallelism or by the cache.
TEST(Summary, TipNamesTheSlowestTaskAndSavingsAppearOnlyWhenMade) {
  auto tasks =
      tasks_with({{"format", {}}, {"lint", {"format"}}, {"test", {"lint"}}, {"ci", {"test"}}});
  std::vector<std::string> plan = {"format", "lint", "test", "ci"};
  struct Case {
    std::string name;
    std::chrono::nanoseconds wall;
    Durations cache_saved;
    std::string total;
  };
  // The four tasks take 3.5s in all: a wall time of 2s leaves 1.50s saved, one of 5s nothing.
  // `docs` and `types` are not in the plan, yet their 41s and 200ms show up as 41.20s, so the
  // cache's saving does not depend on the plan.
  for (const Case& c : std::vector<Case>{
           {"nothing saved", 5s, {}, "  Total time: 5.00s\n"},
           {"both",
            2s,
            {{"docs", 41s}, {"types", 200ms}},
            "  Total time: 2.00s (1.50s saved via parallelism, 41.20s saved by the cache)\n"},
           {"the cache only",
            5s,
            {{"docs", 3s}},
            "  Total time: 5.00s (3.00s saved by the cache)\n"},
       }) {
    SCOPED_TRACE(c.name);
    StringConsole console;
    RunStats stats;
    stats.start = std::chrono::steady_clock::time_point{} + 10s;
    // With 0ns, `ci` makes its chain no heavier than the one ending at `test`, both 3.5s, so the
    // earlier is kept and `ci` is missing from the path.
    stats.durations = {{"format", 300ms}, {"lint", 1200ms}, {"test", 2s}, {"ci", 0ns}};
    stats.cache_saved = c.cache_saved;
    stats.succeeded = 4;
    print_summary(console, stats, tasks, plan, stats.start + c.wall);
    EXPECT_EQ(console.out_text(),
              "\nSummary:\n"
              "  4 succeeded, 0 cached, 0 warned, 0 failed\n" +
                  c.total +
                  "\nCritical Path (Bottleneck):\n"
                  "  format 300.00ms ➔ lint 1.20s ➔ test 2.00s\n"
                  "  Tip: Speeding up test will reduce total run time.\n");
  }
  // A zero-length last step joins the path when it follows the chain.
  StringConsole console;
  RunStats stats;
  stats.start = std::chrono::steady_clock::time_point{} + 10s;
  // The 1ms of `ci` lifts the chain ending there to 3.301s against 3.3s at `test`, so the path
  // runs on to `ci`. `lint` at 2s is the slowest although two tasks follow it.
  stats.durations = {{"format", 300ms}, {"lint", 2s}, {"test", 1s}, {"ci", 1ms}};
  print_summary(console, stats, tasks, plan, stats.start + 4s);
  EXPECT_NE(console.out_text().find("  format 300.00ms ➔ lint 2.00s ➔ test 1.00s ➔ ci 1.00ms\n"
                                    "  Tip: Speeding up lint will reduce total run time.\n"),
            std::string::npos)
      << console.out_text();
}

// An interactive task's time was the user typing: the tip passes over it
// to the slowest other task of the path, and is left out when none is left.
TEST(Summary, TipSkipsInteractiveTasks) {
  struct Case {
    std::string name;
    std::vector<std::string> interactive;
    std::string tip;
  };
  // `createsuperuser` at 40s stays on the path in both cases; being interactive takes it out of
  // the tip, not out of the chain.
  for (const Case& c : std::vector<Case>{
           {"the slowest asks",
            {"createsuperuser"},
            "  Tip: Speeding up migrate will reduce total run time.\n"},
           {"every task asks", {"createsuperuser", "migrate"}, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto tasks = tasks_with({{"migrate", {}}, {"createsuperuser", {"migrate"}}});
    for (const std::string& name : c.interactive) {
      tasks[name].interactive = true;
    }
    StringConsole console;
    RunStats stats;
    stats.start = std::chrono::steady_clock::time_point{} + 10s;
    stats.durations = {{"migrate", 2s}, {"createsuperuser", 40s}};
    print_summary(console, stats, tasks, {"migrate", "createsuperuser"}, stats.start + 42s);
    const std::string text = console.out_text();
    const std::string path = "  migrate 2.00s ➔ createsuperuser 40.00s\n";
    // Must hold before the text is cut below: with no match, the offset would be computed from
    // `npos`.
    ASSERT_NE(text.find(path), std::string::npos) << text;
    // Compares all that follows the path line, so with an empty `tip` the output has to end there.
    EXPECT_EQ(text.substr(text.find(path) + path.size()), c.tip);
  }
}

TEST(Summary, EmptyRunShowsZerosAndNoPath) {
  StringConsole console;
  RunStats stats;
  stats.start = std::chrono::steady_clock::time_point{} + 10s;
  // A clock reading before the start counts as no time at all.
  print_summary(console, stats, {}, {}, stats.start - 1s);
  EXPECT_EQ(console.out_text(),
            "\nSummary:\n"
            "  0 succeeded, 0 cached, 0 warned, 0 failed\n"
            "  Total time: 0.00ns\n");
}

}  // namespace
}  // namespace vortan
