#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cache/fingerprint.h"

namespace vortan {

// The fingerprint work of one run, shared between its tasks so that a run
// over an unchanged tree walks it once: one walk lists every file any planned
// task selects, each task picks its own files from that listing, and tasks
// with the same inputs (after normalisation) share one fingerprint, its
// content digest included.
//
// Shared results describe the tree as it was when they were taken, so they
// are used only while no task command has started since and none is
// running: a command may change files that a later task reads. While a
// command runs, each task walks on its own, as without sharing.
//
// Touched by every worker of the run; one mutex guards the shared results
// (held during the shared walk, so that the other workers wait for it
// instead of walking too); the command counters are atomics.
class RunFingerprints {
 public:
  // `all_inputs`: the inputs of every planned task, for the shared walk.
  RunFingerprints(std::filesystem::path root, FingerprintOptions options,
                  const std::vector<std::string>& all_inputs);

  // The fingerprint of a task whose inputs are `inputs` and whose declared
  // outputs are `outputs` (never part of it), shared when it can be. Errors
  // as `take_fingerprint`.
  Result<InputFingerprint> fingerprint(const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& outputs = {});

  // Keeps `content_digest`, established for `fingerprint` (as returned by
  // `fingerprint`), for later tasks with the same inputs and outputs, unless
  // the tree may have changed meanwhile.
  void remember_content(const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs,
                        const InputFingerprint& fingerprint, const std::string& content_digest);

  const std::filesystem::path& root() const { return root_; }
  const FingerprintOptions& options() const { return options_; }

  // Around every task command, whether or not its task has inputs.
  void command_started();
  void command_ended();

 private:
  struct Shared {
    InputFingerprint fingerprint;
    std::uint64_t epoch = 0;
  };

  // Whether results taken at `epoch` still describe the tree.
  bool still_valid(std::uint64_t epoch) const;

  std::filesystem::path root_;
  FingerprintOptions options_;
  std::optional<InputSelector> union_selector_;  // unset when some input does not compile

  // Bumped when a command starts; `running_` counts commands not yet ended.
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<int> running_{0};

  std::mutex mutex_;
  std::shared_ptr<const FileListing> listing_;  // the shared walk
  std::uint64_t listing_epoch_ = 0;
  // Path inputs of some task that an ordinary walk would leave out (hidden
  // or ignored): files at or below them are in the shared walk only because
  // some task names them, so each task decides on them by its own inputs.
  std::vector<std::string> exceptions_;
  std::map<std::string, Shared> by_inputs_;  // keyed by the normalised inputs
};

}  // namespace vortan
