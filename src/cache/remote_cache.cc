/*
 * Provides the one-after-another defaults for moving several blobs, and the error kind that tells
 * a fault of one entry from other failures.
 */
#include "cache/remote_cache.h"

#include <utility>

#include "platform/files.h"

namespace vortan {

Error entry_fault(std::string message) {
  return make_error(std::move(message), ErrorKind::EntryFault);
}

bool is_entry_fault(const Error& error) { return error.kind == ErrorKind::EntryFault; }

Status RemoteCache::get_blobs(const std::vector<BlobFetch>& fetches) {
  for (const BlobFetch& fetch : fetches) {
    TRY_ASSIGN(BlobDigest arrived, get_blob(fetch.digest, fetch.destination));
    // Compares the digest that `get_blob` reports for the written bytes, and removes the file
    // before returning so that no mismatched blob stays at its destination.
    if (arrived != fetch.digest) {
      platform::remove_file(fetch.destination);
      return entry_fault("the blob " + fetch.digest.hash + " does not match its digest");
    }
  }
  return ok();
}

Status RemoteCache::put_blob_files(const std::vector<BlobUpload>& uploads) {
  for (const BlobUpload& upload : uploads) {
    TRY(put_blob_file(upload.digest, upload.source));
  }
  return ok();
}

}  // namespace vortan
