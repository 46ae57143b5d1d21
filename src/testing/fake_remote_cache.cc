/*
 * Plays the remote cache for tests, with actions and blobs held in memory by a FakeRemoteStore.
 * Caches made by the same opener share that store, so one can read what another has put. Each
 * request first passes through note, which logs it and returns the scripted failure if one is set;
 * TRY then ends the request before it touches any data.
 */
#include "testing/fake_remote_cache.h"

#include <fstream>
#include <sstream>

#include "util/sha256.h"

namespace vortan::testing {

RemoteOpener FakeRemoteStore::opener() {
  // The lambda holds a shared pointer, so the store lives as long as the opener does. The store
  // must itself be owned by a shared_ptr for this to work.
  return [store = shared_from_this()](
             const RemoteCacheSettings&) -> Result<std::unique_ptr<RemoteCache>> {
    {
      std::lock_guard lock(store->mutex_);
      if (store->open_failure_) {
        return make_error(*store->open_failure_);
      }
    }
    store->opened_.fetch_add(1);
    return std::unique_ptr<RemoteCache>(std::make_unique<FakeRemoteCache>(store));
  };
}

// Logs before it looks at the failure, so failed requests appear in the list too.
Status FakeRemoteCache::note(const std::string& request) {
  std::lock_guard lock(store_->mutex_);
  store_->requests_.push_back(request);
  if (store_->failure_) {
    return make_error(*store_->failure_);
  }
  return ok();
}

Result<std::optional<ActionResult>> FakeRemoteCache::get_action(const std::string& key) {
  // Must come before the lock below, since note takes the same mutex.
  TRY(note("get_action " + key));
  std::lock_guard lock(store_->mutex_);
  auto found = store_->actions_.find(key);
  if (found == store_->actions_.end()) {
    // A miss is a success with an empty optional, not an error.
    return std::optional<ActionResult>();
  }
  return std::optional<ActionResult>(found->second);
}

Result<BlobDigest> FakeRemoteCache::get_blob(const BlobDigest& digest,
                                             const std::filesystem::path& destination) {
  TRY(note("get_blob " + digest.hash));
  std::string bytes;
  {
    std::lock_guard lock(store_->mutex_);
    auto found = store_->blobs_.find(digest.hash);
    if (found == store_->blobs_.end()) {
      return entry_fault("HTTP 404 for blob " + digest.hash);
    }
    bytes = found->second;
    // Flipping the lowest bit of the last byte keeps the size and changes the hash: "a" (0x61)
    // becomes 0x60. An empty blob has no byte to flip, so it grows to one.
    if (store_->tampered_.contains(digest.hash)) {
      if (bytes.empty()) {
        bytes = "x";
      } else {
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
      }
    }
  }
  std::ofstream out(destination, std::ios::binary);
  out << bytes;
  std::filesystem::permissions(
      destination, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Computed from the bytes actually delivered, so for a tampered blob the returned digest differs
  // from the requested one and the caller can notice.
  TRY_ASSIGN(std::string hash, sha256_hex(bytes));
  return BlobDigest{std::move(hash), bytes.size()};
}

Status FakeRemoteCache::put_blob_file(const BlobDigest& digest,
                                      const std::filesystem::path& source) {
  TRY(note("put_blob " + digest.hash));
  std::ifstream in(source, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  store_->put_blob(digest.hash, bytes.str());
  return ok();
}

Status FakeRemoteCache::put_blob_bytes(const BlobDigest& digest, std::string_view bytes) {
  // Logged under the same name as an upload from a file, so the request list does not tell the two
  // apart.
  TRY(note("put_blob " + digest.hash));
  store_->put_blob(digest.hash, std::string(bytes));
  return ok();
}

Status FakeRemoteCache::put_action(const std::string& key, const ActionResult& result) {
  TRY(note("put_action " + key));
  store_->put_entry(key, result);
  return ok();
}

}  // namespace vortan::testing
