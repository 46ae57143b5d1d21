#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/gitignore.h"

namespace vortan {

// How long the file system must stay quiet after a change before the
// changes collected so far are handled as one batch.
inline constexpr std::chrono::milliseconds k_quiet_period{300};

// `path` relative to `root` in generic form ("src/app.py"; "" for the root
// itself), comparing whole components so that /work/app2 is not inside
// /work/app. Empty when `path` lies outside `root`. Both are absolute.
std::optional<std::string> relative_to_root(const std::filesystem::path& path,
                                            const std::filesystem::path& root);

// The changed paths that can concern the project: those inside `root`, less
// those in the runner's own state directory ".vortan", which every run
// writes and no task input should react to.
std::vector<std::filesystem::path> project_changes(const std::vector<std::filesystem::path>& paths,
                                                   const std::filesystem::path& root);

// Whether any path, taken as text, ends with "pyproject.toml" or
// "vortan.toml", so the configuration must be reloaded first.
bool touches_config_file(const std::vector<std::filesystem::path>& paths);

// The tasks whose inputs concern a watched task `name`: the task and,
// before it, everything it depends on, directly or not, in plan order (only
// the task itself while its dependencies cannot be planned; nothing when it
// is not a task of `config`).
std::vector<std::string> watched_tasks(const Config& config, const std::string& name);

// The requested task names, in request order and each once, for which the
// inputs of some task of `watched_tasks` select an absolute `changed` path
// as the fingerprint would: a path input (taken relative to `root` and
// normalised: "src/", "./x.py" and "." all work) covers what lies at or below
// it, a glob matches the whole relative path, and a path the fingerprint's
// walk leaves out (hidden or ignored, by the rules `settings` and the ignore
// files under `root` give, unless named by a path input) never counts;
// neither does a declared output of any of those tasks, which the run writes
// itself. Names that are not tasks of `config` are skipped; only requested
// names are listed, a run plans their dependencies.
std::vector<std::string> affected_tasks(const Config& config,
                                        const std::vector<std::string>& requested,
                                        const std::vector<std::filesystem::path>& changed,
                                        const std::filesystem::path& root,
                                        const platform::IgnoreSettings& settings = {});

// The changes collected between two batches and the decision when to handle
// them. Time is passed in, so the quiet period is tested without sleeping.
// Used by the watch loop's thread only.
class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(Clock::time_point now, Clock::duration quiet = k_quiet_period)
      : last_change_(now), quiet_(quiet) {}

  // Records one change event and its paths at `now`. A path already pending
  // is kept once: a file saved over and over while changes keep coming must
  // not grow the list without bound, and a batch's outcome does not depend
  // on repeats.
  void on_event(const std::vector<std::filesystem::path>& paths, Clock::time_point now);

  // Whether changes are pending and none came in the last quiet period.
  bool should_fire(Clock::time_point now) const;

  // Hands over the pending paths and starts collecting afresh.
  std::vector<std::filesystem::path> take();

  bool idle() const { return pending_.empty(); }

 private:
  std::vector<std::filesystem::path> pending_;  // in order of first change
  std::set<std::filesystem::path> seen_;
  Clock::time_point last_change_;
  Clock::duration quiet_;
};

}  // namespace vortan
