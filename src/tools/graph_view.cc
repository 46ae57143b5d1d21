#include "tools/graph_view.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/display_text.h"

namespace vortan {

namespace {

constexpr std::string_view k_branch = "├── ";
constexpr std::string_view k_last_branch = "└── ";
constexpr std::string_view k_continuation = "│   ";
constexpr std::string_view k_blank = "    ";

// Beyond this many lines a graph shares too much to draw every path in full:
// each task's subtree is then drawn once and referred to afterwards.
constexpr std::size_t k_full_drawing_lines = 2000;
// Deeper levels are summed up in one "…" line, so a very long chain costs
// output linear in its length, not quadratic.
constexpr std::size_t k_max_depth = 100;

enum class Mode {
  Count,      // count the lines of the full drawing, stopping past the limit
  Full,       // every path in full
  Shortened,  // each subtree in full once, later occurrences marked
};

// Draws (or counts) one root's tree. In full mode a task reachable along
// several paths is drawn under each; only a name already on the current path
// stops the descent. The walk keeps its own stack and one shared prefix, so
// a long chain costs neither the thread's stack nor a prefix copy per level.
class TreeDrawer {
 public:
  TreeDrawer(Console& console, const Config& config, Mode mode)
      : console_(console), config_(config), mode_(mode) {}

  void draw(std::string_view root) {
    enter(root, true);
    while (!frames_.empty() && !over_limit()) {
      Frame& frame = frames_.back();
      if (frame.dependencies != nullptr && frame.next < frame.dependencies->size()) {
        std::size_t index = frame.next++;
        enter((*frame.dependencies)[index], index + 1 == frame.dependencies->size());
        continue;
      }
      prefix_.resize(frame.prefix_length);
      path_.erase(frame.name);
      frames_.pop_back();
    }
    frames_.clear();
    path_.clear();
    prefix_.clear();
  }

  std::size_t lines() const { return lines_; }
  bool shortened_any() const { return shortened_any_; }
  bool over_limit() const { return mode_ == Mode::Count && lines_ > k_full_drawing_lines; }

 private:
  struct Frame {
    std::string_view name;
    const std::vector<std::string>* dependencies;  // null: not a task
    std::size_t next;
    std::size_t prefix_length;  // the prefix before this node's children
  };

  void line(const std::string& text) {
    ++lines_;
    if (mode_ != Mode::Count) {
      console_.out(text);
    }
  }

  void enter(std::string_view name, bool is_last) {
    std::string branch = prefix_ + std::string(is_last ? k_last_branch : k_branch);
    if (frames_.size() >= k_max_depth) {
      line(branch + "…\n");
      return;
    }
    auto it = config_.tasks.find(std::string(name));
    bool has_children = it != config_.tasks.end() && !it->second.depends_on.empty();
    if (mode_ == Mode::Shortened && has_children && !path_.contains(name) &&
        !drawn_.insert(name).second) {
      line(branch + display(name) + console_.paint(" (*)", Style{.dimmed = true}) + "\n");
      shortened_any_ = true;
      return;
    }
    line(branch + display(name) + "\n");
    if (path_.contains(name)) {
      line("  " + prefix_ + " [RECURSION/CYCLE DETECTED]\n");
      return;
    }
    path_.insert(name);
    frames_.push_back(Frame{name, it == config_.tasks.end() ? nullptr : &it->second.depends_on, 0,
                            prefix_.size()});
    if (it != config_.tasks.end()) {
      prefix_ += is_last ? k_blank : k_continuation;
    }
  }

  Console& console_;
  const Config& config_;
  Mode mode_;
  std::vector<Frame> frames_;
  std::unordered_set<std::string_view> path_;
  std::unordered_set<std::string_view> drawn_;  // subtrees drawn in shortened mode
  std::string prefix_;
  std::size_t lines_ = 0;
  bool shortened_any_ = false;
};

}  // namespace

void print_graph(Console& console, const Config& config) {
  print_info(console, "Task Dependency Graph:");
  std::set<std::string_view> dependents;
  for (const auto& [name, task] : config.tasks) {
    dependents.insert(task.depends_on.begin(), task.depends_on.end());
  }
  // The map is ordered byte-wise, so the roots come out sorted.
  std::vector<std::string_view> roots;
  for (const auto& [name, task] : config.tasks) {
    if (!dependents.contains(name)) {
      roots.push_back(name);
    }
  }
  if (roots.empty()) {
    if (!config.tasks.empty()) {
      console.out("⚠️  Cycle detected or all tasks are inter-dependent!\n");
    }
    return;
  }
  // The full drawing is counted first, stopping as soon as it is too long,
  // so even a graph with exponentially many paths costs little to measure.
  TreeDrawer counter(console, config, Mode::Count);
  for (std::string_view root : roots) {
    counter.draw(root);
    if (counter.over_limit()) {
      break;
    }
  }
  TreeDrawer drawer(console, config, counter.over_limit() ? Mode::Shortened : Mode::Full);
  for (std::string_view root : roots) {
    drawer.draw(root);
  }
  if (drawer.shortened_any()) {
    console.out(console.paint("(*) drawn in full where it first appears; repeated subtrees were "
                              "shortened.",
                              Style{.dimmed = true}) +
                "\n");
  }
}

}  // namespace vortan
