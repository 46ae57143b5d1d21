#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "cache/remote_cache.h"

namespace vortan {

// Opens a connection to the remote cache; `open_remote_cache` in the program,
// an in-memory fake in tests.
using RemoteOpener =
    std::function<Result<std::unique_ptr<RemoteCache>>(const RemoteCacheSettings&)>;

// One run's use of a remote cache, shared by all its workers: the settings
// and whether the remote still counts. The first failure ends its use for
// the rest of the run, so a server that is down costs at most one time-out,
// and only that failure yields a warning. Any thread.
class RemoteCacheSession {
 public:
  RemoteCacheSession(RemoteCacheSettings settings, RemoteOpener open);

  const RemoteCacheSettings& settings() const { return settings_; }
  bool failed() const { return failed_.load(); }
  // Marks the remote unusable for the rest of the run. Returns the reason
  // for the run's one warning ("⚠ Remote cache unavailable: {reason}") to
  // the first caller, nothing to later ones.
  std::optional<std::string> fail(const Error& error);
  // A new connection. The opener's error.
  Result<std::unique_ptr<RemoteCache>> open() const { return open_(settings_); }
  // Counts a lookup that took longer than `k_slow_lookup`; true once there
  // were `k_slow_lookups_allowed` of them, when the remote costs more than
  // it saves.
  bool slow_lookup() { return slow_.fetch_add(1) + 1 >= k_slow_lookups_allowed; }
  // Counts an entry that was ignored because no trusted key signed it, for
  // the run's one warning about them.
  void untrusted_entry() { untrusted_.fetch_add(1); }
  int untrusted_entries() const { return untrusted_.load(); }

  static constexpr std::chrono::milliseconds k_slow_lookup{1000};
  static constexpr int k_slow_lookups_allowed = 3;

 private:
  RemoteCacheSettings settings_;
  RemoteOpener open_;
  std::atomic<bool> failed_{false};
  std::atomic<int> slow_{0};
  std::atomic<int> untrusted_{0};
};

// "Remote cache: 2 entries not signed by a trusted key were ignored" for
// `count` such entries (more than none). Pure.
std::string untrusted_entries_warning(int count);

// Warnings about the cache that a run shows once each, whichever task meets
// them first: a local cache that cannot be stored, results that cannot be
// shared. Any thread.
class CacheNotices {
 public:
  // Keeps `text` unless a notice of `kind` was kept before in this run.
  void add(const std::string& kind, std::string text);
  // The notices kept since the last call.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::set<std::string> kinds_;
  std::vector<std::string> pending_;
};

// One worker's connection to the run's remote cache: opened on first use,
// never shared with another thread. Also keeps the warning this worker is to
// pass on. One thread.
class RemoteConnection {
 public:
  // `session` may be null: the run has no remote cache.
  explicit RemoteConnection(std::shared_ptr<RemoteCacheSession> session)
      : session_(std::move(session)) {}

  // The connection, or null when the run has no remote or it failed. A
  // connection that cannot be opened counts as a failure.
  RemoteCache* get();
  // Whether successes are to be uploaded.
  bool may_write() const;
  // The run's remote cache settings; null when the run has none.
  const RemoteCacheSettings* settings() const {
    return session_ != nullptr ? &session_->settings() : nullptr;
  }
  // Notes an entry ignored for want of a trusted signature.
  void untrusted_entry() {
    if (session_ != nullptr) {
      session_->untrusted_entry();
    }
  }
  // Ends the run's use of the remote after `error`.
  void fail(const Error& error);
  // Notes how long a lookup took; the third slow one ends the run's use of
  // the remote.
  void lookup_took(std::chrono::nanoseconds time);
  // The warning this worker's failure earned, once.
  std::optional<std::string> take_warning();

 private:
  std::shared_ptr<RemoteCacheSession> session_;
  std::unique_ptr<RemoteCache> connection_;
  std::optional<std::string> warning_;
};

}  // namespace vortan
