#include "tools/graph_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/graph_config.h"
#include "testing/small_stack.h"
#include "testing/string_console.h"

namespace vortan {
namespace {

using testing::graph_config;

std::string graph_of(const Config& config) {
  testing::StringConsole console;
  print_graph(console, config);
  EXPECT_EQ(console.err_text(), "");
  return console.out_text();
}

TEST(GraphView, DrawsEachRootsTreeWithExactPieces) {
  struct Case {
    const char* name;
    Config config;
    std::string want;
  };
  const Case cases[] = {
      {"chain", graph_config({{"format", {}}, {"lint", {"format"}}, {"test", {"lint"}}}),
       "ℹ Task Dependency Graph:\n"
       "└── test\n"
       "    └── lint\n"
       "        └── format\n"},
      {"cycle below the only root", graph_config({{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}}),
       "ℹ Task Dependency Graph:\n"
       "└── c\n"
       "    └── a\n"
       "        └── b\n"
       "            └── a\n"
       "               [RECURSION/CYCLE DETECTED]\n"},
      {"sorted roots, shared and unknown dependencies, self loop, hidden cycle",
       graph_config({{"loop", {"self"}},
                     {"self", {"self"}},
                     {"app", {"db", "nope", "db"}},
                     {"db", {"base"}},
                     {"base", {}},
                     {"Zeta", {}},
                     {"x", {"y"}},
                     {"y", {"x"}}}),
       "ℹ Task Dependency Graph:\n"
       "└── Zeta\n"
       "└── app\n"
       "    ├── db\n"
       "    │   └── base\n"
       "    ├── nope\n"
       "    └── db\n"
       "        └── base\n"
       "└── loop\n"
       "    └── self\n"
       "        └── self\n"
       "           [RECURSION/CYCLE DETECTED]\n"},
      {"every task on a cycle", graph_config({{"a", {"b"}}, {"b", {"a"}}}),
       "ℹ Task Dependency Graph:\n"
       "⚠️  Cycle detected or all tasks are inter-dependent!\n"},
      {"no tasks", Config{}, "ℹ Task Dependency Graph:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graph_of(c.config), c.want);
  }
}

// Counts lines and keeps the last: a deep chain's drawing grows with the
// square of its depth, too much to keep whole.
class TailConsole final : public Console {
 public:
  TailConsole() : Console(false) {}
  void out(std::string_view text) override {
    ++lines;
    last = text;
  }
  void err(std::string_view) override {}
  std::size_t lines = 0;
  std::string last;
};

// A very long chain is drawn to a bounded depth, then one "…" line: the
// output grows with the depth cap, not with the square of the length.
TEST(GraphView, DeepChainIsDrawnWithoutDeepRecursionToABoundedDepth) {
  Config chain;
  const int length = 100000;
  auto name = [](int i) { return "t" + std::to_string(100000 + i); };
  for (int i = 0; i < length; ++i) {
    chain.tasks[name(i)].depends_on =
        i + 1 < length ? std::vector{name(i + 1)} : std::vector<std::string>{};
  }
  TailConsole console;
  testing::run_on_small_stack([&] { print_graph(console, chain); });
  EXPECT_EQ(console.lines, std::size_t{1} + 100 + 1);
  EXPECT_EQ(console.last, std::string(std::size_t{4} * 100, ' ') + "└── …\n");
}

// Past 2,000 lines a shared graph draws each subtree once; later occurrences
// are marked and a closing line says so. A 3^12-path lattice stays small.
TEST(GraphView, LargeSharedGraphsDrawEachSubtreeOnce) {
  Config lattice;
  const int layers = 12;
  auto name = [](int layer, int i) {
    return "l" + std::to_string(layer) + "_" + std::to_string(i);
  };
  for (int layer = 0; layer < layers; ++layer) {
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> below;
      if (layer + 1 < layers) {
        below = {name(layer + 1, 0), name(layer + 1, 1), name(layer + 1, 2)};
      }
      lattice.tasks[name(layer, i)].depends_on = below;
    }
  }
  testing::StringConsole console;
  print_graph(console, lattice);
  const std::string& out = console.out_text();
  std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  EXPECT_LT(lines, 200u);
  EXPECT_NE(out.find("l1_0 (*)\n"), std::string::npos);
  EXPECT_TRUE(
      out.ends_with("(*) drawn in full where it first appears; repeated subtrees were "
                    "shortened.\n"));
  // Small graphs keep the full drawing, repeats included.
  testing::StringConsole small;
  print_graph(small, testing::graph_config({{"a", {"c"}}, {"b", {"c"}}, {"c", {"d"}}}));
  EXPECT_EQ(small.out_text().find("(*)"), std::string::npos);
}

}  // namespace
}  // namespace vortan
