#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortan::platform {

// The rate below which a request counts as stalled.
inline constexpr long k_low_speed_bytes = 1024;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{2000};
  // A request is abandoned once it has moved fewer than `k_low_speed_bytes`
  // per second for this long, waiting for an answer included; a transfer
  // that keeps moving may take as long as it needs.
  std::chrono::milliseconds request_timeout{5000};
  // A cap on the whole request, the connection included, when set: for a
  // request that may cost the run no more than this whatever the server
  // does.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  // Sent as "Authorization: Bearer …" when not empty.
  std::string bearer_token;
  // Texts never to appear in an error (the token is always one), each
  // replaced by "***".
  std::vector<std::string> secrets;
};

// One of the parallel requests of an `HttpClient` (its handle, its state).
struct ParallelSlot;

// Receives a response body piece by piece; an error stops the transfer and
// is what the request returns.
using BodySink = std::function<Status(std::string_view piece)>;

// An HTTP/1.1 client over libcurl, which is loaded on the first `open` (so a
// run that never talks to a server never loads it). Only http and https,
// redirects never followed, the system's CA store for https; "user:password@"
// in a URL is sent as basic authentication. Each object keeps one connection
// handle whose connections are reused between its requests (and a set of
// handles for `get_many`, with connections of their own); one thread at a
// time per object, any number of objects on as many threads. Error texts
// show URLs through `redact_url` and never hold the token or a secret.
class HttpClient {
 public:
  // A client; an error when libcurl (libcurl.so.4) cannot be loaded or
  // initialised on this machine.
  static Result<std::unique_ptr<HttpClient>> open(HttpClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url` with the extra request header lines `headers` ("Name: value").
  // The body of a 2xx answer goes to `sink`; other bodies are dropped. The
  // status, or an error: the connection, a time-out, the sink's error.
  Result<int> get(const std::string& url, const std::vector<std::string>& headers,
                  const BodySink& sink);

  // Receives a piece of the body of request `index` of `get_many`.
  using IndexedSink = std::function<Status(std::size_t index, std::string_view piece)>;
  // Learns how request `index` of `get_many` ended: its status, or its error
  // (the connection, a time-out, its sink's error). An error returned stops
  // the requests still running, and is what `get_many` returns.
  using IndexedDone = std::function<Status(std::size_t index, Result<int> status)>;

  // GETs every one of `urls`, at most `parallel` at once, over connections
  // this client keeps for its next `get_many`. The body of a 2xx answer goes
  // to `sink`; other bodies are dropped. Ok when every request ended and
  // `done` took each; an error for a request that could not be started.
  Status get_many(const std::vector<std::string>& urls, std::size_t parallel,
                  const IndexedSink& sink, const IndexedDone& done);

  // Sees each piece of request `index` of `put_files_many` as it is sent.
  using IndexedPiece = std::function<void(std::size_t index, std::string_view piece)>;

  // PUTs the regular file `paths[i]` to `urls[i]` for each i, as `put_file`
  // does, at most `parallel` at once, with a Content-Type of
  // `content_type`. A file is opened only when its request starts. Ok when
  // every request ended and `done` took each; an error for a file that
  // cannot be opened.
  Status put_files_many(const std::vector<std::string>& urls,
                        const std::vector<std::filesystem::path>& paths, std::size_t parallel,
                        std::string_view content_type, const IndexedPiece& on_piece,
                        const IndexedDone& done);

  // PUT `body` to `url` with a Content-Type of `content_type`. The status,
  // or an error.
  Result<int> put_bytes(const std::string& url, std::string_view body,
                        std::string_view content_type);

  // POST `body` to `url` with a Content-Type of `content_type` and the extra
  // header lines `headers`. The status, or an error.
  Result<int> post_bytes(const std::string& url, const std::vector<std::string>& headers,
                         std::string_view body, std::string_view content_type);

  // PUT the regular file at `path` to `url`, streamed from the disk in
  // pieces with its size (taken when it is opened) as the length; each piece
  // sent is also given to `on_piece`. A file that shrinks meanwhile is an
  // error. The status, or an error.
  Result<int> put_file(const std::string& url, const std::filesystem::path& path,
                       std::string_view content_type,
                       const std::function<void(std::string_view)>& on_piece);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  // Runs `urls` with `method` on the handles of the parallel requests;
  // `prepare` sets what is particular to each request.
  Status run_many(const char* method, const std::vector<std::string>& urls, std::size_t parallel,
                  const std::vector<std::string>& extra_headers,
                  const std::function<Status(ParallelSlot& slot)>& prepare,
                  const IndexedDone& done);
  std::unique_ptr<Handle> handle_;
};

}  // namespace vortan::platform
