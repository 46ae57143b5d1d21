#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "cache/remote_cache.h"
#include "platform/http_client.h"
#include "platform/new_file.h"
#include "util/redact_url.h"
#include "util/sha256.h"
#include "util/url.h"

// The HTTP backend: action entries under `/ac/`, blobs under `/cas/`.

namespace vortan {

namespace {

// How many blobs one connection fetches at once: enough to keep a loopback
// or nearby server busy while files are written, few enough that a run's
// workers together open a modest number of connections.
constexpr std::size_t k_parallel_requests = 8;

class HttpRemoteCache final : public RemoteCache {
 public:
  HttpRemoteCache(std::string base, std::unique_ptr<platform::HttpClient> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  Result<std::optional<ActionResult>> get_action(const std::string& key) override {
    TRY(check_key(key));
    const std::string url = base_ + "/ac/" + key;
    std::string body;
    bool too_large = false;
    Result<int> answered =
        client_->get(url, {"Accept: application/json"}, [&](std::string_view piece) -> Status {
          if (body.size() + piece.size() > k_action_limit) {
            too_large = true;
            return make_error("the action entry is too large");
          }
          body.append(piece);
          return ok();
        });
    if (too_large) {
      return entry_fault(fmt::format("GET {}: the action entry is too large", redact_url(url)));
    }
    TRY_ASSIGN(int status, std::move(answered));
    if (status == 404) {
      return std::optional<ActionResult>();
    }
    TRY(check_status(status, "GET", url));
    std::optional<ActionResult> result = parse_action_result(body);
    if (!result) {
      return entry_fault(fmt::format("Malformed action entry from GET {}", redact_url(url)));
    }
    return result;
  }

  Result<BlobDigest> get_blob(const BlobDigest& digest,
                              const std::filesystem::path& destination) override {
    TRY(check_digest(digest));
    const std::string url = base_ + "/cas/" + digest.hash;
    TRY_ASSIGN(platform::NewFile file, platform::NewFile::create(destination));
    TRY_ASSIGN(Sha256 sha, Sha256::create());
    std::uint64_t received = 0;
    bool too_long = false;
    Result<int> answered = client_->get(url, {}, [&](std::string_view piece) -> Status {
      received += piece.size();
      if (received > digest.size_bytes) {
        too_long = true;
        return make_error(fmt::format("the blob is longer than its {} bytes", digest.size_bytes));
      }
      sha.update(piece);
      return file.append(piece);
    });
    if (too_long) {
      return entry_fault(fmt::format("GET {}: the blob is longer than its {} bytes",
                                     redact_url(url), digest.size_bytes));
    }
    TRY_ASSIGN(int status, std::move(answered));
    if (status == 404) {
      return entry_fault(fmt::format("GET {}: the server has no such blob", redact_url(url)));
    }
    TRY(check_status(status, "GET", url));
    if (received != digest.size_bytes) {
      return entry_fault(fmt::format("GET {}: the blob has {} bytes instead of {}", redact_url(url),
                                     received, digest.size_bytes));
    }
    TRY_ASSIGN(std::string hash, sha.finish_hex());
    if (hash != digest.hash) {
      return entry_fault(
          fmt::format("GET {}: the blob's content does not match its digest", redact_url(url)));
    }
    TRY(file.finish());
    return BlobDigest{std::move(hash), received};
  }

  Status get_blobs(const std::vector<BlobFetch>& fetches) override {
    std::vector<std::string> urls;
    urls.reserve(fetches.size());
    for (const BlobFetch& fetch : fetches) {
      TRY(check_digest(fetch.digest));
      urls.push_back(base_ + "/cas/" + fetch.digest.hash);
    }
    // The downloads under way, by index: a file is made when its first
    // piece (or its empty answer) arrives, so only as many are open as
    // there are requests at once.
    struct Download {
      std::optional<platform::NewFile> file;
      std::optional<Sha256> sha;
      std::uint64_t received = 0;
      bool too_long = false;
    };
    std::unordered_map<std::size_t, Download> downloads;
    auto start = [&](std::size_t index) -> Result<Download*> {
      Download& download = downloads[index];
      if (!download.file) {
        TRY_ASSIGN(platform::NewFile file, platform::NewFile::create(fetches[index].destination));
        TRY_ASSIGN(Sha256 sha, Sha256::create());
        download.file.emplace(std::move(file));
        download.sha.emplace(std::move(sha));
      }
      return &download;
    };
    auto sink = [&](std::size_t index, std::string_view piece) -> Status {
      TRY_ASSIGN(Download * download, start(index));
      const BlobDigest& digest = fetches[index].digest;
      download->received += piece.size();
      if (download->received > digest.size_bytes) {
        download->too_long = true;
        return make_error(fmt::format("the blob is longer than its {} bytes", digest.size_bytes));
      }
      download->sha->update(piece);
      return download->file->append(piece);
    };
    auto done = [&](std::size_t index, Result<int> answered) -> Status {
      const std::string& url = urls[index];
      const BlobDigest& digest = fetches[index].digest;
      bool too_long = downloads.contains(index) && downloads[index].too_long;
      if (too_long) {
        downloads.erase(index);
        return entry_fault(fmt::format("GET {}: the blob is longer than its {} bytes",
                                       redact_url(url), digest.size_bytes));
      }
      if (!answered) {
        downloads.erase(index);
        return answered.error();
      }
      if (*answered == 404) {
        downloads.erase(index);
        return entry_fault(fmt::format("GET {}: the server has no such blob", redact_url(url)));
      }
      if (Status fine = check_status(*answered, "GET", url); !fine) {
        downloads.erase(index);
        return fine;
      }
      TRY_ASSIGN(Download * download, start(index));
      Download finished = std::move(*download);
      downloads.erase(index);
      if (finished.received != digest.size_bytes) {
        return entry_fault(fmt::format("GET {}: the blob has {} bytes instead of {}",
                                       redact_url(url), finished.received, digest.size_bytes));
      }
      TRY_ASSIGN(std::string hash, finished.sha->finish_hex());
      if (hash != digest.hash) {
        return entry_fault(
            fmt::format("GET {}: the blob's content does not match its digest", redact_url(url)));
      }
      return finished.file->finish();
    };
    return client_->get_many(urls, k_parallel_requests, sink, done);
  }

  Status put_blob_file(const BlobDigest& digest, const std::filesystem::path& source) override {
    TRY(check_digest(digest));
    const std::string url = base_ + "/cas/" + digest.hash;
    TRY_ASSIGN(Sha256 sha, Sha256::create());
    std::uint64_t sent = 0;
    TRY_ASSIGN(int status, client_->put_file(url, source, "application/octet-stream",
                                             [&](std::string_view piece) {
                                               sent += piece.size();
                                               sha.update(piece);
                                             }));
    TRY(check_status(status, "PUT", url));
    // A file changed since it was hashed went up under a name that is not
    // its own: reported, so that no action entry ever names it. Readers
    // check every blob against its name anyway.
    TRY_ASSIGN(std::string hash, sha.finish_hex());
    if (sent != digest.size_bytes || hash != digest.hash) {
      return make_error(fmt::format("{} changed while it was uploaded", source.string()));
    }
    return ok();
  }

  Status put_blob_files(const std::vector<BlobUpload>& uploads) override {
    std::vector<std::string> urls;
    std::vector<std::filesystem::path> paths;
    urls.reserve(uploads.size());
    paths.reserve(uploads.size());
    for (const BlobUpload& upload : uploads) {
      TRY(check_digest(upload.digest));
      urls.push_back(base_ + "/cas/" + upload.digest.hash);
      paths.push_back(upload.source);
    }
    // What went up of each upload under way, checked against its name as
    // `put_blob_file` checks it.
    struct Sent {
      std::optional<Sha256> sha;
      std::uint64_t bytes = 0;
    };
    std::unordered_map<std::size_t, Sent> sending;
    Status hashing = ok();
    auto on_piece = [&](std::size_t index, std::string_view piece) {
      Sent& sent = sending[index];
      if (!sent.sha) {
        auto sha = Sha256::create();
        if (!sha) {
          hashing = sha.error();
          return;
        }
        sent.sha.emplace(std::move(*sha));
      }
      sent.bytes += piece.size();
      sent.sha->update(piece);
    };
    auto done = [&](std::size_t index, Result<int> answered) -> Status {
      Sent sent = std::move(sending[index]);
      sending.erase(index);
      TRY(hashing);
      TRY_ASSIGN(int status, std::move(answered));
      TRY(check_status(status, "PUT", urls[index]));
      const BlobDigest& digest = uploads[index].digest;
      std::string hash;
      if (sent.sha) {
        TRY_ASSIGN(hash, sent.sha->finish_hex());
      } else {
        TRY_ASSIGN(hash, sha256_hex(""));
      }
      if (sent.bytes != digest.size_bytes || hash != digest.hash) {
        return make_error(
            fmt::format("{} changed while it was uploaded", uploads[index].source.string()));
      }
      return ok();
    };
    return client_->put_files_many(urls, paths, k_parallel_requests, "application/octet-stream",
                                   on_piece, done);
  }

  Status put_blob_bytes(const BlobDigest& digest, std::string_view bytes) override {
    TRY(check_digest(digest));
    const std::string url = base_ + "/cas/" + digest.hash;
    TRY_ASSIGN(int status, client_->put_bytes(url, bytes, "application/octet-stream"));
    return check_status(status, "PUT", url);
  }

  Status put_action(const std::string& key, const ActionResult& result) override {
    TRY(check_key(key));
    const std::string url = base_ + "/ac/" + key;
    TRY_ASSIGN(int status,
               client_->put_bytes(url, format_action_result(result), "application/json"));
    return check_status(status, "PUT", url);
  }

 private:
  static Status check_key(const std::string& key) {
    if (!is_hex_digest(key)) {
      return make_error(fmt::format("Invalid action key \"{}\"", key));
    }
    return ok();
  }

  static Status check_digest(const BlobDigest& digest) {
    if (!is_hex_digest(digest.hash) || digest.size_bytes > k_max_blob_size) {
      return make_error(fmt::format("Invalid blob digest \"{}\"", digest.hash));
    }
    return ok();
  }

  static Status check_status(int status, const char* method, const std::string& url) {
    if (status >= 200 && status < 300) {
      return ok();
    }
    return make_error(
        fmt::format("{} {}: the server answered HTTP {}", method, redact_url(url), status));
  }

  std::string base_;
  std::unique_ptr<platform::HttpClient> client_;
};

}  // namespace

Result<std::unique_ptr<RemoteCache>> open_remote_cache(const RemoteCacheSettings& settings) {
  return open_remote_cache_with_timeout(settings, platform::HttpClientOptions{}.request_timeout);
}

Result<std::unique_ptr<RemoteCache>> open_remote_cache_with_timeout(
    const RemoteCacheSettings& settings, std::chrono::milliseconds request_timeout) {
  std::optional<HttpUrl> url = parse_http_url(settings.url);
  if (!url) {
    return make_error(fmt::format("The remote cache URL \"{}\" is not an http or https URL",
                                  redact_url(settings.url)));
  }
  platform::HttpClientOptions options;
  options.bearer_token = settings.token;
  options.secrets = url_secrets(settings.url);
  options.request_timeout = request_timeout;
  TRY_ASSIGN(std::unique_ptr<platform::HttpClient> client,
             platform::HttpClient::open(std::move(options)));
  return std::unique_ptr<RemoteCache>(
      std::make_unique<HttpRemoteCache>(std::move(url->base), std::move(client)));
}

}  // namespace vortan
