#include "cache/run_fingerprints.h"

#include <algorithm>
#include <numeric>

#include "cache/read_python_env.h"
#include "cache/task_cache.h"
#include "config/task_inputs.h"
#include "config/vortan_paths.h"
#include "platform/directory_names.h"
#include "platform/processors.h"
#include "platform/walk.h"

namespace vortan {

namespace {

// A list of inputs in a form where lists selecting the same files by the
// same rules compare equal: each classified and normalised, sorted, without
// repeats.
std::string list_key(const std::vector<std::string>& inputs) {
  std::vector<std::string> parts;
  parts.reserve(inputs.size());
  for (const auto& text : inputs) {
    TaskInput input = classify_input(text);
    parts.push_back((input.is_glob() ? "g:" : "p:") + input.text);
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::string key;
  for (const auto& part : parts) {
    key += part;
    key.push_back('\0');
  }
  return key;
}

// Tasks share a fingerprint when their inputs and their excluded outputs
// are the same: the key of both, from the inputs' own key.
std::string inputs_key(const std::string& input_key, const std::vector<std::string>& outputs) {
  return input_key + '\1' + list_key(outputs);
}

std::string inputs_key(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs) {
  return inputs_key(list_key(inputs), outputs);
}

}  // namespace

RunFingerprints::RunFingerprints(std::filesystem::path root, FingerprintOptions options,
                                 const std::vector<std::string>& all_inputs,
                                 std::filesystem::path index_file,
                                 std::filesystem::path python_index_file)
    : root_(std::move(root)),
      options_(std::move(options)),
      index_(std::move(index_file)),
      python_index_(std::move(python_index_file)) {
  parents_ = platform::read_parent_rules(root_, options_.settings);
  if (auto selector = InputSelector::compile(all_inputs)) {
    union_selector_ = std::move(*selector);
  }
  union_key_ = list_key(all_inputs);
}

Status RunFingerprints::save_index() {
  Status python = python_index_.save();
  TRY(index_.save());
  return python;
}

bool RunFingerprints::still_valid(std::uint64_t epoch) const {
  // A command counts from before it starts (`running_` first, then the
  // epoch), so a reader that finds the epoch unchanged and nothing running
  // knows no command touched the tree since `epoch` was read.
  return running_.load() == 0 && epoch_.load() == epoch;
}

void RunFingerprints::task_ready(const std::string& task) {
  std::lock_guard lock(ready_mutex_);
  ready_[task] = ended_.load();
  waiting_.insert(task);
}

bool RunFingerprints::others_waiting(const std::string& task) {
  std::lock_guard lock(ready_mutex_);
  waiting_.erase(task);
  return !waiting_.empty();
}

std::optional<std::uint64_t> RunFingerprints::ready_at(const std::string& task) {
  if (task.empty()) {
    return std::nullopt;
  }
  std::lock_guard lock(ready_mutex_);
  auto found = ready_.find(task);
  return found != ready_.end() ? std::optional(found->second) : std::nullopt;
}

Result<InputFingerprint> RunFingerprints::fingerprint(const std::vector<std::string>& inputs,
                                                      const std::vector<std::string>& outputs,
                                                      const std::string& task) {
  // A task made ready at `ready` may use a walk that began after every
  // command that had ended by then: those of its dependencies among them.
  // A command still running may change files at any moment, as it could
  // during a walk of the task's own. A task not made ready through
  // `task_ready` uses shared results only while no command has run since.
  const std::optional<std::uint64_t> ready = ready_at(task);
  if (!ready && running_.load() > 0) {
    return take_fingerprint(root_, inputs, options_, outputs, parents_);
  }
  // A task that alone waits for a walk after commands ran (the next step
  // of a chain) walks only its own inputs: a walk of everything the run
  // selects would cost each step of a chain the whole run's files. The
  // run's first walk is always the shared one: while no command runs (a
  // chain of cached steps) it serves every later step.
  const bool shares_walk = ready && others_waiting(task);
  // Worked out before the lock: nothing shared goes into them.
  const std::string input_key = list_key(inputs);
  const std::string key = inputs_key(input_key, outputs);
  TRY_ASSIGN(InputSelector selector, InputSelector::compile(inputs, outputs));
  std::unique_lock lock(mutex_);
  std::uint64_t epoch = epoch_.load();
  if (!ready && running_.load() > 0) {
    lock.unlock();
    return take_fingerprint(root_, inputs, options_, outputs, parents_);
  }
  const bool quiet = running_.load() == 0;
  auto listing_serves = [&] {
    return listing_ != nullptr &&
           (ready ? listing_ended_ >= *ready : listing_quiet_ && listing_epoch_ == epoch);
  };
  if (auto found = by_inputs_.find(key); found != by_inputs_.end() && listing_serves()) {
    InputFingerprint shared = found->second.fingerprint;
    const bool content_serves =
        ready || (quiet && found->second.content_settled && found->second.epoch == epoch);
    if (!content_serves) {
      shared.content_digest.reset();  // read while the tree may have changed
    }
    return shared;
  }
  if (!union_selector_ || (ready && !shares_walk && listing_ != nullptr && !listing_serves())) {
    lock.unlock();
    return take_fingerprint(root_, inputs, options_, outputs, parents_);
  }
  if (!listing_serves()) {
    listing_ = nullptr;
    by_inputs_.clear();
    const std::uint64_t ended = ended_.load();
    TRY_ASSIGN(FileListing listing,
               list_selected_files(root_, *union_selector_, options_, parents_));
    listing_ = std::make_shared<const FileListing>(std::move(listing));
    by_name_.reset();
    by_path_.reset();
    listing_epoch_ = epoch;
    listing_ended_ = ended;
    listing_quiet_ = quiet && still_valid(epoch);
    exceptions_.reset();
  }
  // Files a task names come from the listing's paths in order, one look-up
  // each; a glob has to be tried on every file.
  const auto& names = selector.named_paths();
  // A task over exactly the run's inputs selects the whole shared walk,
  // which its own walk would list just as well: no file is tried again.
  const bool selects_all = outputs.empty() && union_key_ == input_key;
  const bool named_only =
      !selects_all && selector.names_only() && (names.empty() || !names.front().empty());
  if (named_only && by_name_ == nullptr) {
    auto by_name = std::make_shared<std::unordered_map<std::string_view, std::uint32_t>>();
    by_name->reserve(listing_->files.size());
    for (std::uint32_t i = 0; i < listing_->files.size(); ++i) {
      by_name->emplace(listing_->files[i].relative, i);
    }
    by_name_ = std::move(by_name);
  }
  // The task's own selection from the listing needs no lock: the listing
  // and its index never change once taken, and the next walk replaces
  // them rather than touching them.
  const std::shared_ptr<const FileListing> listing = listing_;
  const std::shared_ptr<const std::unordered_map<std::string_view, std::uint32_t>> by_name =
      by_name_;
  std::shared_ptr<const std::vector<std::uint32_t>> by_path = by_path_;
  std::shared_ptr<const std::vector<std::string>> exceptions = exceptions_;
  lock.unlock();

  // Every file this task selects is in the listing, in walk order: the
  // shared walk entered every directory this task's own walk would. A file
  // that is there only because some task names a hidden or ignored path
  // counts for this task only if its own walk would reach it too.
  platform::WalkOptions own_walk;
  own_walk.settings = options_.settings;
  own_walk.parents = parents_;
  own_walk.named = selector.named_paths();
  std::vector<std::uint32_t> candidates;
  if (named_only) {
    auto path_of = [&listing](std::uint32_t i) -> const std::string& {
      return listing->files[i].relative;
    };
    for (const auto& named : selector.named_paths()) {
      // A file of the listing has nothing below it; anything else (a
      // directory) is looked up among the paths in order.
      if (auto exact = by_name->find(named); exact != by_name->end()) {
        candidates.push_back(exact->second);
        continue;
      }
      if (by_path == nullptr) {
        by_path = sorted_index(listing);
      }
      auto at = std::lower_bound(
          by_path->begin(), by_path->end(), named,
          [&](std::uint32_t i, const std::string& path) { return path_of(i) < path; });
      if (at != by_path->end() && path_of(*at) == named) {
        candidates.push_back(*at++);
      }
      // Then what lies below it, which sorts right after `named` + "/"
      // (among names that go on with a byte before "/").
      const std::string below = named + "/";
      at = std::lower_bound(
          at, by_path->end(), below,
          [&](std::uint32_t i, const std::string& path) { return path_of(i) < path; });
      for (; at != by_path->end() && path_of(*at).starts_with(below); ++at) {
        candidates.push_back(*at);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  const std::size_t count = named_only ? candidates.size() : listing->files.size();
  std::vector<std::uint32_t> selected;
  if (selects_all) {
    selected.resize(count);
    std::iota(selected.begin(), selected.end(), std::uint32_t{0});
  }
  for (std::size_t n = 0; n < count && !selects_all; ++n) {
    const std::uint32_t i = named_only ? candidates[n] : static_cast<std::uint32_t>(n);
    const SelectedFile& file = listing->files[i];
    const std::string& relative = file.relative;
    if (!selector.selects(relative)) {
      continue;
    }
    if (file.beyond_walk) {
      // Reached only from a path input; this task counts it when one of its
      // own path inputs leads there.
      const auto& own = selector.named_paths();
      if (std::any_of(own.begin(), own.end(),
                      [&](const auto& path) { return is_at_or_below(relative, path); })) {
        selected.push_back(i);
      }
      continue;
    }
    // A file the task names itself is reached by its own walk, hidden or
    // ignored as it may be.
    if (std::binary_search(names.begin(), names.end(), relative)) {
      selected.push_back(i);
      continue;
    }
    if (exceptions == nullptr) {
      exceptions = listing_exceptions(listing);
    }
    bool excepted = std::any_of(exceptions->begin(), exceptions->end(),
                                [&](const auto& named) { return is_at_or_below(relative, named); });
    if (excepted && platform::walk_excludes(root_, relative, own_walk)) {
      continue;
    }
    selected.push_back(i);
  }
  TRY_ASSIGN(InputFingerprint fingerprint, fingerprint_listing(listing, std::move(selected)));
  lock.lock();
  // Taken while no command ran: content digests found for it may be shared
  // too, until a command starts.
  const bool settled = quiet && still_valid(epoch);
  if (listing_ == listing) {
    if (!settled) {
      // A command started during the walk: good enough for this task, which
      // would have raced it on a walk of its own too, and for tasks made
      // ready before the walk, but not for any other.
      listing_quiet_ = false;
    }
    by_inputs_[key] = Shared{fingerprint, epoch, settled};
  }
  return fingerprint;
}

std::shared_ptr<const std::vector<std::uint32_t>> RunFingerprints::sorted_index(
    const std::shared_ptr<const FileListing>& listing) {
  {
    std::lock_guard lock(mutex_);
    if (listing_ == listing && by_path_ != nullptr) {
      return by_path_;
    }
  }
  auto by_path = std::make_shared<std::vector<std::uint32_t>>(listing->files.size());
  for (std::uint32_t i = 0; i < by_path->size(); ++i) {
    (*by_path)[i] = i;
  }
  const auto& files = listing->files;
  std::sort(by_path->begin(), by_path->end(), [&files](std::uint32_t a, std::uint32_t b) {
    return files[a].relative < files[b].relative;
  });
  std::lock_guard lock(mutex_);
  if (listing_ == listing && by_path_ == nullptr) {
    by_path_ = by_path;
  }
  return by_path;
}

std::shared_ptr<const std::vector<std::string>> RunFingerprints::listing_exceptions(
    const std::shared_ptr<const FileListing>& listing) {
  {
    std::lock_guard lock(mutex_);
    if (listing_ == listing && exceptions_ != nullptr) {
      return exceptions_;
    }
  }
  // Asked for only when some task selects a file it does not name; worked
  // out without the lock (it looks at the tree), kept for the listing it
  // was found for.
  platform::WalkOptions plain;
  plain.settings = options_.settings;
  plain.parents = parents_;
  auto found = std::make_shared<std::vector<std::string>>();
  for (const auto& named : union_selector_->named_paths()) {
    if (platform::walk_excludes(root_, named, plain)) {
      found->push_back(named);
    }
  }
  std::lock_guard lock(mutex_);
  if (listing_ == listing && exceptions_ == nullptr) {
    exceptions_ = found;
  }
  return found;
}

Result<std::shared_ptr<const PythonEnvKey>> RunFingerprints::python_env(
    std::string_view search_path, const std::string& task) {
  const std::optional<std::uint64_t> ready = ready_at(task);
  std::unique_lock lock(env_mutex_);
  while (true) {
    const std::uint64_t epoch = epoch_.load();
    const bool serves =
        env_ != nullptr &&
        (ready ? env_ended_ >= *ready : env_quiet_ && env_epoch_ == epoch && running_.load() == 0);
    if (serves) {
      return env_;
    }
    if (!env_busy_) {
      break;
    }
    env_read_.wait(lock);
  }
  env_busy_ = true;
  const std::uint64_t epoch = epoch_.load();
  const std::uint64_t ended = ended_.load();
  const bool quiet = running_.load() == 0;
  lock.unlock();
  // Read without the lock: the index takes its own.
  Result<PythonEnvKey> key = python_env_key(read_python_env(root_, search_path, python_index_));
  lock.lock();
  env_busy_ = false;
  env_read_.notify_all();
  TRY_ASSIGN(PythonEnvKey read, std::move(key));
  auto shared = std::make_shared<const PythonEnvKey>(std::move(read));
  // A newer read than the one kept serves later tasks; an older one only
  // the task that asked.
  if (env_ == nullptr || ended >= env_ended_) {
    env_ = shared;
    env_epoch_ = epoch;
    env_ended_ = ended;
    env_quiet_ = quiet && still_valid(epoch);
  }
  return shared;
}

void RunFingerprints::remember_content(const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& outputs,
                                       const InputFingerprint& fingerprint,
                                       const std::string& content_digest) {
  std::lock_guard lock(mutex_);
  auto found = by_inputs_.find(inputs_key(inputs, outputs));
  if (found == by_inputs_.end() || found->second.fingerprint.listing != fingerprint.listing ||
      found->second.fingerprint.selected != fingerprint.selected) {
    return;
  }
  found->second.fingerprint.content_digest = content_digest;
  found->second.content_settled = found->second.settled && still_valid(found->second.epoch);
}

void RunFingerprints::set_workers(std::uint64_t workers) {
  const std::uint64_t processors = platform::usable_processors();
  hashing_threads_.store(static_cast<std::size_t>(
      std::max<std::uint64_t>(1, processors / std::max<std::uint64_t>(1, workers))));
}

bool RunFingerprints::may_have_failed(std::string_view name) {
  std::call_once(failed_listed_, [this] {
    auto names = platform::directory_names(root_ / k_cache_directory);
    if (!names) {
      return;  // unknown: every task may have one
    }
    constexpr std::string_view k_suffix = ".failed";
    failed_.emplace();
    for (std::string& entry : *names) {
      if (entry.ends_with(k_suffix)) {
        entry.resize(entry.size() - k_suffix.size());
        failed_->insert(std::move(entry));
      }
    }
  });
  return !failed_ || failed_->contains(cache_file_stem(name));
}

void RunFingerprints::command_started() {
  running_.fetch_add(1);
  epoch_.fetch_add(1);
}

void RunFingerprints::command_ended() {
  // Counted ended before it stops counting as running, so that a task made
  // ready after this never takes a walk from before it for a later one.
  ended_.fetch_add(1);
  running_.fetch_sub(1);
}

}  // namespace vortan
