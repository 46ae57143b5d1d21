#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/remote_entry.h"
#include "util/ed25519.h"

namespace vortan {

// A task result shared through a remote cache server that speaks the common
// HTTP cache protocol: `GET`/`PUT`/`HEAD` on `/ac/<key>` (action entries)
// and `/cas/<sha256>` (blobs addressed by their content). The entry's form
// is in remote_entry.h; each backend is a file of its own (the HTTP one in
// remote_http_cache.cc).

// Where the remote cache is and what vortan may do with it.
struct RemoteCacheSettings {
  enum class Mode { Read, ReadWrite };
  // "http://host:port[/prefix]" or "https://…", possibly with
  // "user:password@" for basic authentication.
  std::string url;
  Mode mode = Mode::Read;
  // Sent as "Authorization: Bearer …" when not empty.
  std::string token;
  // Signs every uploaded entry (VORTAN_REMOTE_CACHE_SIGNING_KEY); a secret,
  // never sent.
  std::optional<Ed25519SecretKey> signing_key = std::nullopt;
  // `[cache] trusted_keys`: when not empty, only entries signed by one of
  // these are restored.
  std::vector<Ed25519PublicKey> trusted_keys = {};
};

// An error that is a fault of one entry or blob (malformed, too large,
// foreign, missing, corrupt) rather than of the server or the way to it: the
// task it belongs to misses, and the remote stays in use for the others.
Error entry_fault(std::string message);
bool is_entry_fault(const Error& error);

// One blob to fetch and the new file it goes to.
struct BlobFetch {
  BlobDigest digest;
  std::filesystem::path destination;
};

// One file to store and its digest.
struct BlobUpload {
  BlobDigest digest;
  std::filesystem::path source;
};

// A connection to the remote cache. Each worker thread owns one (keep-alive
// connections are reused between its requests); it is never shared between
// threads. Every error is a value; none is ever fatal to a run. Error texts
// never contain the token or the URL's password.
class RemoteCache {
 public:
  virtual ~RemoteCache() = default;

  // The action entry stored under `key` (64 hex digits); nothing when the
  // server has none (404). Errors: the connection, a time-out, any other
  // status; an `entry_fault` for a malformed or too large entry.
  virtual Result<std::optional<ActionResult>> get_action(const std::string& key) = 0;

  // Streams blob `digest` into a new file `destination` (mode 0600), checking
  // its length and SHA-256 as it arrives; returns the length and SHA-256 of
  // what was written, taken in that one pass. On any failure, a mismatch
  // included, `destination` does not exist afterwards. A blob the server
  // does not have or that does not match is an `entry_fault`.
  virtual Result<BlobDigest> get_blob(const BlobDigest& digest,
                                      const std::filesystem::path& destination) = 0;

  // Fetches every one of `fetches` as `get_blob` does, a bounded number at
  // once where the backend can; a blob that arrives but does not match its
  // digest is an `entry_fault`. Stops at the first failure and returns it;
  // the files of fetches that did not finish do not exist then. This
  // default fetches one after another.
  virtual Status get_blobs(const std::vector<BlobFetch>& fetches);

  // Streams file `source`, whose digest is `digest`, to `/cas/`.
  virtual Status put_blob_file(const BlobDigest& digest, const std::filesystem::path& source) = 0;

  // Stores every one of `uploads` as `put_blob_file` does, a bounded number
  // at once where the backend can; stops at the first failure and returns
  // it. This default stores one after another.
  virtual Status put_blob_files(const std::vector<BlobUpload>& uploads);

  // Sends bytes held in memory (a small blob) to `/cas/`.
  virtual Status put_blob_bytes(const BlobDigest& digest, std::string_view bytes) = 0;

  // Stores `result` under `key`; called only after every blob it names was
  // stored.
  virtual Status put_action(const std::string& key, const ActionResult& result) = 0;
};

// A connection to the server in `settings`. Errors: a URL that is not http
// or https, the HTTP library missing on this machine.
Result<std::unique_ptr<RemoteCache>> open_remote_cache(const RemoteCacheSettings& settings);

// `open_remote_cache` with another stall limit than 5 s (a request moving
// fewer than 1 KiB a second for that long is abandoned; connecting stays
// limited to 2 s). Whole seconds, at least one.
Result<std::unique_ptr<RemoteCache>> open_remote_cache_with_timeout(
    const RemoteCacheSettings& settings, std::chrono::milliseconds request_timeout);

}  // namespace vortan
