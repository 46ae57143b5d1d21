#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache/remote_cache.h"
#include "cache/remote_session.h"

namespace vortan::testing {

// An in-memory remote cache server: action entries and blobs in maps, every
// request recorded in order, failures scripted. Shared by the connections
// `opener` makes (one per worker), so it locks inside every method.
class FakeRemoteStore : public std::enable_shared_from_this<FakeRemoteStore> {
 public:
  // Every request fails with `reason` from now on (a server gone away).
  void fail_everything(std::string reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }
  // Opening a connection fails (no transport, bad URL).
  void fail_open(std::string reason) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(reason);
  }
  // The blob `hash` is served with its last byte flipped, and no error: the
  // receiving side has to notice.
  void tamper(const std::string& hash) {
    std::lock_guard lock(mutex_);
    tampered_.insert(hash);
  }
  void drop_blob(const std::string& hash) {
    std::lock_guard lock(mutex_);
    blobs_.erase(hash);
  }
  void put_entry(const std::string& key, ActionResult entry) {
    std::lock_guard lock(mutex_);
    actions_[key] = std::move(entry);
  }
  void put_blob(const std::string& hash, std::string bytes) {
    std::lock_guard lock(mutex_);
    blobs_[hash] = std::move(bytes);
  }

  std::map<std::string, ActionResult> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  std::optional<std::string> blob(const std::string& hash) const {
    std::lock_guard lock(mutex_);
    auto found = blobs_.find(hash);
    return found == blobs_.end() ? std::nullopt : std::optional(found->second);
  }
  // "get_action", "get_blob", "put_blob", "put_action" with the key or hash,
  // in the order they came.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections_opened() const { return opened_.load(); }

  // Opens connections to this store.
  RemoteOpener opener();

 private:
  friend class FakeRemoteCache;
  mutable std::mutex mutex_;
  std::map<std::string, ActionResult> actions_;
  std::map<std::string, std::string> blobs_;
  std::set<std::string> tampered_;
  std::vector<std::string> requests_;
  std::optional<std::string> failure_;
  std::optional<std::string> open_failure_;
  std::atomic<int> opened_{0};
};

// One connection to a `FakeRemoteStore`.
class FakeRemoteCache final : public RemoteCache {
 public:
  explicit FakeRemoteCache(std::shared_ptr<FakeRemoteStore> store) : store_(std::move(store)) {}

  Result<std::optional<ActionResult>> get_action(const std::string& key) override;
  Result<BlobDigest> get_blob(const BlobDigest& digest,
                              const std::filesystem::path& destination) override;
  Status put_blob_file(const BlobDigest& digest, const std::filesystem::path& source) override;
  Status put_blob_bytes(const BlobDigest& digest, std::string_view bytes) override;
  Status put_action(const std::string& key, const ActionResult& result) override;

 private:
  // Records `request`; the scripted failure, if any.
  Status note(const std::string& request);
  std::shared_ptr<FakeRemoteStore> store_;
};

}  // namespace vortan::testing
