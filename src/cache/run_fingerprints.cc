#include "cache/run_fingerprints.h"

#include <algorithm>

#include "config/task_inputs.h"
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
// are the same.
std::string inputs_key(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs) {
  return list_key(inputs) + '\1' + list_key(outputs);
}

}  // namespace

RunFingerprints::RunFingerprints(std::filesystem::path root, FingerprintOptions options,
                                 const std::vector<std::string>& all_inputs)
    : root_(std::move(root)), options_(std::move(options)) {
  if (auto selector = InputSelector::compile(all_inputs)) {
    union_selector_ = std::move(*selector);
  }
}

bool RunFingerprints::still_valid(std::uint64_t epoch) const {
  // A command counts from before it starts (`running_` first, then the
  // epoch), so a reader that finds the epoch unchanged and nothing running
  // knows no command touched the tree since `epoch` was read.
  return running_.load() == 0 && epoch_.load() == epoch;
}

Result<InputFingerprint> RunFingerprints::fingerprint(const std::vector<std::string>& inputs,
                                                      const std::vector<std::string>& outputs) {
  if (running_.load() > 0) {
    return take_fingerprint(root_, inputs, options_, outputs);
  }
  std::lock_guard lock(mutex_);
  std::uint64_t epoch = epoch_.load();
  if (running_.load() > 0) {
    return take_fingerprint(root_, inputs, options_, outputs);
  }
  std::string key = inputs_key(inputs, outputs);
  if (auto found = by_inputs_.find(key);
      found != by_inputs_.end() && found->second.epoch == epoch) {
    return found->second.fingerprint;
  }
  TRY_ASSIGN(InputSelector selector, InputSelector::compile(inputs, outputs));
  if (!union_selector_) {
    return take_fingerprint(root_, inputs, options_, outputs);
  }
  if (listing_ == nullptr || listing_epoch_ != epoch) {
    listing_ = nullptr;
    by_inputs_.clear();
    TRY_ASSIGN(FileListing listing, list_selected_files(root_, *union_selector_, options_));
    listing_ = std::make_shared<const FileListing>(std::move(listing));
    listing_epoch_ = epoch;
    exceptions_.clear();
    platform::WalkOptions plain;
    plain.settings = options_.settings;
    for (const auto& named : union_selector_->named_paths()) {
      if (platform::walk_excludes(root_, named, plain)) {
        exceptions_.push_back(named);
      }
    }
  }
  // Every file this task selects is in the listing, in walk order: the
  // shared walk entered every directory this task's own walk would. A file
  // that is there only because some task names a hidden or ignored path
  // counts for this task only if its own walk would reach it too.
  platform::WalkOptions own_walk;
  own_walk.settings = options_.settings;
  own_walk.named = selector.named_paths();
  std::vector<std::uint32_t> selected;
  for (std::uint32_t i = 0; i < listing_->files.size(); ++i) {
    const SelectedFile& file = listing_->files[i];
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
    bool excepted = std::any_of(exceptions_.begin(), exceptions_.end(),
                                [&](const auto& named) { return is_at_or_below(relative, named); });
    if (excepted && platform::walk_excludes(root_, relative, own_walk)) {
      continue;
    }
    selected.push_back(i);
  }
  TRY_ASSIGN(InputFingerprint fingerprint, fingerprint_listing(listing_, std::move(selected)));
  if (!still_valid(epoch)) {
    // A command started during the walk: good enough for this task, which
    // would have raced it on a walk of its own too, but not for later ones.
    listing_ = nullptr;
    by_inputs_.clear();
    return fingerprint;
  }
  by_inputs_[key] = Shared{fingerprint, epoch};
  return fingerprint;
}

void RunFingerprints::remember_content(const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& outputs,
                                       const InputFingerprint& fingerprint,
                                       const std::string& content_digest) {
  std::lock_guard lock(mutex_);
  auto found = by_inputs_.find(inputs_key(inputs, outputs));
  if (found == by_inputs_.end() || found->second.fingerprint.listing != fingerprint.listing ||
      !still_valid(found->second.epoch)) {
    return;
  }
  found->second.fingerprint.content_digest = content_digest;
}

void RunFingerprints::command_started() {
  running_.fetch_add(1);
  epoch_.fetch_add(1);
}

void RunFingerprints::command_ended() { running_.fetch_sub(1); }

}  // namespace vortan
