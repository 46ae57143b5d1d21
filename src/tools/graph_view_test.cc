#include "tools/graph_view.h"

#include <gtest/gtest.h>

#include "testing/small_stack.h"
#include "testing/graph_config.h"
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

TEST(GraphView, DeepChainIsDrawnWithoutDeepRecursion) {
  Config chain;
  const int length = 5000;
  auto name = [](int i) { return "t" + std::to_string(10000 + i); };
  for (int i = 0; i < length; ++i) {
    chain.tasks[name(i)].depends_on =
        i + 1 < length ? std::vector{name(i + 1)} : std::vector<std::string>{};
  }
  TailConsole console;
  testing::run_on_small_stack([&] { print_graph(console, chain); });
  EXPECT_EQ(console.lines, static_cast<std::size_t>(length) + 1);
  EXPECT_EQ(console.last,
            std::string(std::size_t{4} * (length - 1), ' ') + "└── " + name(length - 1) + "\n");
}

}  // namespace
}  // namespace vortan
