#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/dependency_outputs.h"
#include "cache/fingerprint.h"
#include "cache/python_env.h"
#include "cache/remote_session.h"
#include "cache/run_fingerprints.h"
#include "cache/task_phases.h"
#include "config/config.h"
#include "config/vortan_paths.h"
#include "platform/env.h"
#include "runner/run_command.h"

namespace vortan {

// What a task's caching takes from beyond the project tree.
struct CacheContext {
  // The environment the run sees, for `input_env`; null: every variable unset.
  const platform::Env* env = nullptr;
  // The worker's connection to the run's remote cache; null: none.
  RemoteConnection* remote = nullptr;
  // Where the run's cache warnings go; null: nowhere.
  CacheNotices* notices = nullptr;
  // The task's planned dependencies as this run left them, each once. When
  // `dependency_verdict` says so, against what the task's last success saw,
  // the task runs whatever its own cache says and is not restored from the
  // remote (whose entry knows nothing of them); what it saw is stored with
  // its record.
  std::vector<DependencyState> dependencies = {};
  // Asked to run whatever the cache says (--force); stored as usual.
  bool force = false;
  // Whether to work out why a task runs (`TaskResult::reason`); without it a
  // miss is not compared with the last success. What the next run needs to
  // explain itself is stored either way.
  bool reasons = true;
  // Where the command runs and the variables it gets: part of what it does,
  // so part of its cache key.
  CommandPlace place = {};
  // A hit brings back the output its run printed (see `load_replay`).
  bool replay = false;
  // Whether a hit's `TaskResult::cache_key` is wanted (a report or a trace
  // shows it); a miss always has its key.
  bool hit_keys = true;
  // The Python environment, read once by the caller; null: the run's shared
  // fingerprints read it (or, without them, each task does).
  const PythonEnvKey* python_env = nullptr;
  // Where the cache's steps for the task are timed, for a trace; null: not
  // timed.
  TaskPhases* phases = nullptr;
  // Called once before the task is restored or run, never for a hit: takes
  // whatever keeps another vortan process of the project from running it at
  // the same moment. True when it had to wait for one, whose result the
  // lookup, taken again, may then find. Unset: nothing to take.
  std::function<bool()> claim = {};
};

// Runs one task unless it is cached: its inputs' content digest equals the
// one stored after its last success, the record beside it says that success
// ran the same command line over the same list of files with the same
// `input_env` values, declared outputs and Python environment (unless the
// task opts out through `python_env`), and every output it recorded is
// still there unchanged. Otherwise, with a remote cache in `context` and a
// task that shares, a result stored there under the task's action key is
// restored (reported cached, `from_remote`) before running is considered,
// but only where it replaces no file vortan did not leave there. Stores the
// digest and the record (with the outputs) after a successful run, and
// uploads it when the remote may be written; a read-write run also uploads
// a local hit the remote lacks.
//
// A task whose outputs are among its inputs (a formatter) keeps them in its
// fingerprint; after a run in which nothing but its outputs changed, the
// state it left is what the record vouches for. Such a task never goes
// through the remote.
//
// The remote never fails a task: a fault of one entry is a miss for that
// task, a fault of the transport ends its use for the run and leaves a
// warning on the connection. The cache lives in ".vortan/cache" below the
// working directory, which is the project root; `fingerprints` are the run's
// shared ones. Any worker thread.
Result<TaskResult> execute_task(const std::string& name, const TaskConfig& task,
                                RunFingerprints& fingerprints,
                                const std::vector<std::string>& extra_args,
                                const std::string& command_line, bool capture,
                                CommandRunner& runner, const CacheContext& context = {});

// `execute_task` for the project at `root`, fingerprinting with `options`,
// sharing through `shared` when given. The cache, local and remote, is
// bypassed (neither read nor written) when the task has no inputs or
// `extra_args` is not empty. When the inputs' metadata equals what the record
// saw and the record vouches for the stored digest, no input file is opened;
// likewise for an output whose metadata is unchanged. Errors: the glob
// compiler's, the walk's, "Failed to read file: {path}", or the runner's,
// unchanged.
Result<TaskResult> execute_task_in(const std::filesystem::path& root,
                                   const FingerprintOptions& options, const std::string& name,
                                   const TaskConfig& task,
                                   const std::vector<std::string>& extra_args,
                                   const std::string& command_line, bool capture,
                                   CommandRunner& runner, RunFingerprints* shared = nullptr,
                                   const CacheContext& context = {});

// Whether a task would be a local cache hit now, and if not why, with the key
// it would be shared under, and for a hit the outputs it would leave. The
// remote is not asked; nothing is written.
struct CachePrediction {
  bool cached = false;
  std::optional<std::string> reason;
  std::optional<std::string> cache_key;
  std::shared_ptr<const OutputFiles> outputs_left;
};

// `CachePrediction` for the task as `execute_task_in` would see it, each
// file's digest taken from `index` when it has a trusted one (may be null).
// Errors: those of `execute_task_in` short of running.
Result<CachePrediction> predict_task_in(const std::filesystem::path& root,
                                        const FingerprintOptions& options, const std::string& name,
                                        const TaskConfig& task,
                                        const std::vector<std::string>& extra_args,
                                        const std::string& command_line, DigestIndex* index,
                                        const CacheContext& context = {});

// A task of a run whose declared outputs its dependents may have changed
// after it ended.
struct OutputsToSettle {
  std::string task;
  // The task's `inputs`: one whose inputs select its outputs is left alone,
  // since its fingerprint holds them.
  std::vector<std::string> inputs;
  // Its outputs as it left them (`TaskResult::outputs_left`).
  std::shared_ptr<const OutputFiles> left;
  // Its dependents whose records this run stored or confirmed.
  std::vector<std::string> dependents;
};

// After a run below `root`: each task of `tasks` whose recorded outputs a
// later task changed takes them as they are now into its record, and so do
// its dependents' records of what they saw, so that the next run is cached.
// Nothing changes for a task whose record no longer lists what it left (it
// was written since), or one of whose outputs is gone: that task runs again
// next time. A record that cannot be read or written stays as it was.
// Coordinator only, once every command of the run has ended.
void settle_outputs(const std::filesystem::path& root, const FingerprintOptions& options,
                    const std::vector<OutputsToSettle>& tasks);

// The stem of task `name`'s files in the cache directory: ASCII letters,
// digits, "_", "-" and a "." that is not first are kept, every other byte
// becomes "%XX" (upper-case hex). So "lint" → "lint", "a/b" → "a%2Fb"; no
// name can leave the cache directory. A name whose escaped form would pass
// the file system's 255-byte limit keeps a readable prefix of it followed by
// "-" and the SHA-256 of the whole name.
std::string cache_file_stem(std::string_view name);

// The name of task `name`'s record (its content digest and what its last
// success saw): the stem, then ".meta".
std::string cache_record_name(std::string_view name);

}  // namespace vortan
