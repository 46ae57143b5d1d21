#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/action_key.h"

namespace vortan {

// What is known about why a task with inputs is not a cache hit, gathered
// where the cache decides. Values of `input_env` variables never appear
// here: only the names of those whose digest changed.
struct MissFacts {
  bool forced = false;      // --force
  bool extra_args = false;  // arguments after "--" reach the task
  bool no_inputs = false;   // nothing could tell a stale result from a good one
  bool daemon = false;      // its service may have gone: it always runs
  // How the task's last run failed ("exit code 3"); unset when it did not.
  std::optional<std::string> last_failure = {};
  bool has_record = false;                    // some earlier success left a record
  bool command_changed = false;               // the command line, directory or variables
  std::vector<std::string> env_changed = {};  // `input_env` names, sorted
  // What changed in the Python environment, as `python_env_change` says it.
  std::optional<std::string> python_changed = {};
  bool outputs_declared_changed = false;
  // Input files since the last success, each list sorted.
  std::vector<std::string> changed = {};
  std::vector<std::string> added = {};
  std::vector<std::string> removed = {};
  // The inputs' content differs, though no single file could be named.
  bool inputs_changed = false;
  // The first recorded output that is gone, and one that is altered.
  std::optional<std::string> output_missing = {};
  std::optional<std::string> output_changed = {};
  // What a dependency did that the task's last success did not see
  // (`dependency_verdict`): "db.sqlite3 (from initdb) changed", "a
  // dependency ran".
  std::optional<std::string> dependency = {};
};

// The one reason shown for running a task: the first that applies of
// forced, arguments after "--", a daemon, no inputs, a failed last run, no
// record yet, the command, an `input_env` variable, the Python environment,
// the declared outputs, input files (one named, the rest counted:
// "src/app.py changed (+2 more)"), an output, what a dependency did, the
// inputs as a whole. Nothing when `facts` hold no reason at all.
std::optional<std::string> miss_reason(const MissFacts& facts);

// The input files of the last success (`before`, path and digest, a digest
// empty when unknown) against those of now: which were added, removed or
// changed, each list sorted. A file whose digest is unknown on either side
// counts as unchanged.
struct FileChanges {
  std::vector<std::string> changed;
  std::vector<std::string> added;
  std::vector<std::string> removed;
};
struct FileDigest {
  std::string path;
  std::string digest;
};
FileChanges compare_files(std::vector<FileDigest> before, std::vector<FileDigest> now);

// Each `input_env` variable's name with a digest of its value (or of its
// absence), in name order: enough to tell which variable changed without
// keeping any value, which may be a secret.
using VariableDigests = std::vector<std::pair<std::string, std::string>>;
VariableDigests variable_digests(const EnvValues& values);

// The digests as kept beside a task's record, a version line then
// "{digest} {name}" a line, and back; nothing when the text is damaged.
std::string format_variable_digests(const VariableDigests& digests);
std::optional<VariableDigests> parse_variable_digests(std::string_view text);

// The names whose digest differs between `before` and `now`, or that only
// one of them holds, sorted.
std::vector<std::string> changed_variables(const VariableDigests& before,
                                           const VariableDigests& now);

}  // namespace vortan
