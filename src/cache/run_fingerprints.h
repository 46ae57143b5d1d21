#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "cache/digest_index.h"
#include "cache/fingerprint.h"
#include "cache/input_list.h"
#include "cache/python_env.h"

namespace vortan {

// The fingerprint work of one run, shared between its tasks so that a run
// over an unchanged tree walks it once: one walk lists every file any planned
// task selects, each task picks its own files from that listing, and tasks
// with the same inputs (after normalisation) share one fingerprint, its
// content digest included.
//
// Shared results describe the tree as it was when they were taken. A task
// the coordinator announced through `task_ready` uses a walk that began
// after every command that had ended when it became ready (its
// dependencies' among them), so that a run where commands keep running
// still walks once per wave of ready tasks. Any other caller uses shared
// results only while no task command has started since and none is
// running, and walks on its own while a command runs. A content digest
// read from a shared walk serves the tasks that walk serves by being
// ready: it was read after the walk began, as their own read would be;
// any other caller takes it only while no command has run since it was
// read.
//
// Touched by every worker of the run; one mutex guards the shared results
// (held during the shared walk, so that the other workers wait for it
// instead of walking too); the command counters are atomics.
class RunFingerprints {
 public:
  // `all_inputs`: the inputs of every planned task, for the shared walk;
  // `index_file`: where the digest index persists (empty: in memory only);
  // `python_index_file`: where the Python environment's files' digests do.
  RunFingerprints(std::filesystem::path root, FingerprintOptions options,
                  const std::vector<std::string>& all_inputs, std::filesystem::path index_file = {},
                  std::filesystem::path python_index_file = {});

  // The fingerprint of a task whose inputs are `inputs` and whose declared
  // outputs are `outputs` (never part of it), shared when it can be. Errors
  // as `take_fingerprint`.
  // `task`: the task's name, when announced through `task_ready`.
  Result<InputFingerprint> fingerprint(const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& outputs = {},
                                       const std::string& task = {});

  // Notes that `task` is ready to run now: every command it waits for has
  // ended. Coordinator, before handing it to a worker.
  void task_ready(const std::string& task);
  // Notes that a worker has taken `task` up: a task that never asks for a
  // fingerprint (it has no inputs) no longer counts as waiting for a walk.
  void task_taken(const std::string& task) { (void)others_waiting(task); }

  // Keeps `content_digest`, established for `fingerprint` (as returned by
  // `fingerprint`), for later tasks with the same inputs and outputs, unless
  // the tree may have changed meanwhile.
  void remember_content(const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs,
                        const InputFingerprint& fingerprint, const std::string& content_digest);

  // The run's Python environment (`read_python_env`, with `search_path` the
  // run's PATH, its files' digests through an index of their own) and its
  // digests, read once and shared by the rules above for
  // walks: a task announced as ready takes one read after its dependencies'
  // commands ended, any other one read while no command has run since.
  // Errors: the digest's.
  Result<std::shared_ptr<const PythonEnvKey>> python_env(std::string_view search_path,
                                                         const std::string& task = {});

  // The digest of each input file, shared by every task of the run (and,
  // when an index file was given, by every run).
  DigestIndex& index() { return index_; }
  // Keeps both indexes for the next run; a failure only costs reads then.
  Status save_index();
  // The input lists the run's tasks have written, for tasks after them
  // with the same files.
  WrittenInputLists& input_lists() { return input_lists_; }

  const std::filesystem::path& root() const { return root_; }
  const FingerprintOptions& options() const { return options_; }

  // The run's workers, each of which may be hashing at once: a task's
  // reading takes its share of the processors this process may run on.
  void set_workers(std::uint64_t workers);
  // How many threads one task's reading may use, its worker included.
  std::size_t hashing_threads() const { return hashing_threads_.load(); }

  // Around every task command, whether or not its task has inputs.
  void command_started();
  void command_ended();

  // Whether task `name` may have a failure marker from an earlier run
  // (`.vortan/cache/<task>.failed`): the cache directory is listed once, the
  // first time any task asks, so that a hit need not try to remove a marker
  // that is not there. True when the directory cannot be listed.
  bool may_have_failed(std::string_view name);

 private:
  struct Shared {
    InputFingerprint fingerprint;
    std::uint64_t epoch = 0;
    bool settled = false;  // taken while no command ran
    // Its content digest, once known, was established while no command ran
    // since `epoch`: it serves tasks not announced ready too.
    bool content_settled = false;
  };

  std::optional<std::uint64_t> ready_at(const std::string& task);
  // Takes `task` off the tasks announced ready that have not asked for
  // their fingerprint yet; whether any other is still on it.
  bool others_waiting(const std::string& task);

  // Whether results taken at `epoch` still describe the tree.
  bool still_valid(std::uint64_t epoch) const;
  // `exceptions_` for `listing`, found once per listing. Takes `mutex_`
  // itself; called without it.
  std::shared_ptr<const std::vector<std::string>> listing_exceptions(
      const std::shared_ptr<const FileListing>& listing);
  // `by_path_` for `listing`, sorted once per listing; likewise.
  std::shared_ptr<const std::vector<std::uint32_t>> sorted_index(
      const std::shared_ptr<const FileListing>& listing);

  std::filesystem::path root_;
  FingerprintOptions options_;
  // The ignore rules above the root: read once, since the run's commands
  // work inside the project.
  std::shared_ptr<const platform::ParentRules> parents_;
  std::optional<InputSelector> union_selector_;  // unset when some input does not compile
  // `all_inputs` in the form `list_key` gives: a task whose inputs have
  // this form and that excludes no outputs selects every file of a shared
  // walk.
  std::string union_key_;
  DigestIndex index_;
  // The interpreter's and the lockfiles' digests: a handful of lines, read
  // by every run, where the inputs' index may hold a line per file of a
  // large tree that a run over unchanged inputs never loads.
  DigestIndex python_index_;
  WrittenInputLists input_lists_;

  // Bumped when a command starts; `running_` counts commands not yet ended,
  // `ended_` those that have.
  std::atomic<std::size_t> hashing_threads_{0};  // 0: every usable processor
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<int> running_{0};
  std::atomic<std::uint64_t> ended_{0};

  std::mutex ready_mutex_;                                // never held with `mutex_`
  std::unordered_map<std::string, std::uint64_t> ready_;  // `ended_` when each became ready
  std::unordered_set<std::string> waiting_;  // announced ready, fingerprint not yet asked for

  // The Python environment as last read, when and how; `env_busy_` while a
  // worker reads it (the others wait on `env_read_`, the lock released).
  std::mutex env_mutex_;  // never held with another
  std::condition_variable env_read_;
  bool env_busy_ = false;
  std::shared_ptr<const PythonEnvKey> env_;
  std::uint64_t env_epoch_ = 0;
  std::uint64_t env_ended_ = 0;
  bool env_quiet_ = false;

  std::once_flag failed_listed_;
  std::optional<std::set<std::string, std::less<>>> failed_;  // stems; unset: unknown

  std::mutex mutex_;
  std::shared_ptr<const FileListing> listing_;  // the shared walk
  // Its files' indices by path (views of the listing's paths), and in path
  // order; each null until some task asks for it.
  std::shared_ptr<const std::unordered_map<std::string_view, std::uint32_t>> by_name_;
  std::shared_ptr<const std::vector<std::uint32_t>> by_path_;
  std::uint64_t listing_epoch_ = 0;
  std::uint64_t listing_ended_ = 0;  // `ended_` when the walk began
  bool listing_quiet_ = false;       // taken while no command ran
  // Path inputs of some task that an ordinary walk would leave out (hidden
  // or ignored): files at or below them are in the shared walk only because
  // some task names them, so each task decides on them by its own inputs.
  // Null until found for the listing (`listing_exceptions`).
  std::shared_ptr<const std::vector<std::string>> exceptions_;
  std::unordered_map<std::string, Shared> by_inputs_;  // keyed by the normalised inputs
};

}  // namespace vortan
