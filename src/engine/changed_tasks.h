#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// What changed since the base of an `--affected` run, as git told it.
struct ChangeSet {
  // Changed, added, removed and untracked files, relative to the project
  // root in generic form ("src/app.py"), without ignored ones.
  std::vector<std::string> files;
  // The tasks whose table in the configuration file differs from the one at
  // the base (new tasks included).
  std::set<std::string> redefined;
};

// Whether the fingerprint's walk would leave out the file at `relative`
// (hidden or ignored) for a task whose path inputs are `named`; such a file
// affects nothing. None is left out when unset.
using LeftOutByWalk =
    std::function<bool(std::string_view relative, const std::vector<std::string>& named)>;

// Which tasks of a plan an `--affected` run runs.
struct AffectedPlan {
  // The tasks that run (or come from the cache), in plan order.
  std::vector<std::string> run;
  // The tasks of the plan that are left out, in plan order.
  std::vector<std::string> not_affected;
  // Why each affected task is: the first changed file its inputs select
  // ("src/a.py", "src/a.py (+2 more)"), "uv.lock (Python environment)",
  // "its definition changed", "dependency build" or "no inputs". A task
  // that runs only because an affected task needs its outputs has none.
  std::map<std::string, std::string> affected_by;
};

// Decides an `--affected` run over `plan` (every task of `tasks`, each after
// its dependencies) for the `requested` tasks. A task is affected when its
// inputs select a changed file (its own outputs left out, as the fingerprint
// does), when its definition changed, when it keys on the Python
// environment and a pin file at the root changed (`is_pin_file`), or when a
// task it depends on is affected; a task without inputs is affected when a
// dependency is or when it has none. The affected requested tasks run, and
// of the tasks they depend on (directly or through another that runs) those
// that are affected themselves or declare outputs, which the dependent
// needs. Errors: a malformed input pattern. Pure but for `left_out`.
Result<AffectedPlan> plan_affected(const std::map<std::string, TaskConfig>& tasks,
                                   const std::vector<std::string>& plan,
                                   const std::vector<std::string>& requested,
                                   const ChangeSet& changes, const LeftOutByWalk& left_out = {});

// The tasks of `now` whose definition differs from `before` or that
// `before` lacks: any key but `description` and `hint`, which only show,
// and a `vars` entry that its `cmd` or `env` values name directly
// ("${NAME}", "${NAME:-default}") added, removed or given another value.
// Pure.
std::set<std::string> redefined_tasks(const Config& before, const Config& now);

}  // namespace vortan
