#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/task_result.h"

namespace vortan {

// What a task's declared outputs held, path and SHA-256, in path order.
using OutputFiles = std::vector<ProducedFile>;

// One dependency of a task as the run left it when the task is about to
// start.
struct DependencyState {
  std::string task;
  // Its command ran in this run instead of a cache serving it. A task
  // without inputs, which always runs, never counts as having run again.
  bool ran = false;
  // It failed and its `ignore_errors` let the run go on.
  bool failed = false;
  // Its declared outputs as it left them; null when it declares none or its
  // cache recorded none.
  std::shared_ptr<const OutputFiles> outputs;
};

// What a task's last success saw of one dependency's outputs.
struct SeenOutputs {
  std::string task;
  OutputFiles files;
  bool operator==(const SeenOutputs&) const = default;
};

// Whether a task must run whatever its own cache says because of what its
// dependencies did, and why.
struct DependencyVerdict {
  bool run = false;
  std::optional<std::string> reason;
};

// The verdict for a task whose last success saw `seen` (null: it has no
// record, so it runs, or is restored, on its own account) and whose
// dependencies are now `now`. A dependency whose outputs the record saw makes
// it run only when they differ: "db.sqlite3 (from initdb) changed" (or
// "added", "removed", "(+2 more)" for further files). A dependency the record
// saw no outputs of (it declares none, or the record is older than them)
// makes it run when it ran: "a dependency ran". A tolerated failure never
// does. A changed file is named before a dependency that only ran; otherwise
// the first dependency in `now`'s order decides. Pure.
DependencyVerdict dependency_verdict(const std::vector<SeenOutputs>* seen,
                                     const std::vector<DependencyState>& now);

// What the record of a success with dependencies `now` keeps of them: the
// outputs of each that has some, in `now`'s order; for one that failed, what
// `before` (the last record's, may be null) saw of it, since its failed run
// vouches for nothing. Pure.
std::vector<SeenOutputs> seen_outputs(const std::vector<SeenOutputs>* before,
                                      const std::vector<DependencyState>& now);

}  // namespace vortan
