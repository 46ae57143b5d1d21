#include "cache/remote_cache.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/new_file.h"
#include "util/json.h"
#include "util/redact_url.h"
#include "util/sha256.h"
#include "util/url.h"

namespace vortan {

namespace {

// proto3 JSON allows int64 sizes; a blob size above this is no real file.
constexpr std::int64_t k_max_blob_size = std::numeric_limits<std::int64_t>::max();

// A path an entry may name: relative, in "/"-separated components none of
// which is empty, "." or "..", without NUL.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

std::string format_digest(const BlobDigest& digest) {
  return fmt::format(R"({{"hash":{},"sizeBytes":"{}"}})", json_quote(digest.hash),
                     digest.size_bytes);
}

std::optional<BlobDigest> read_digest(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Object) {
    return std::nullopt;
  }
  const JsonValue* hash = value.find("hash");
  if (hash == nullptr || hash->kind != JsonValue::Kind::String || !is_hex_digest(hash->text)) {
    return std::nullopt;
  }
  BlobDigest digest{hash->text, 0};
  // proto3 leaves out a zero size.
  if (const JsonValue* size = value.find("sizeBytes")) {
    std::optional<std::int64_t> bytes = size->as_integer(0, k_max_blob_size);
    if (!bytes) {
      return std::nullopt;
    }
    digest.size_bytes = static_cast<std::uint64_t>(*bytes);
  }
  return digest;
}

}  // namespace

Error entry_fault(std::string message) {
  return make_error(std::move(message), ErrorKind::EntryFault);
}

bool is_entry_fault(const Error& error) { return error.kind == ErrorKind::EntryFault; }

std::string format_action_result(const ActionResult& result) {
  std::string out = "{";
  const char* separator = "";
  if (!result.output_files.empty()) {
    out += R"("outputFiles":[)";
    for (std::size_t i = 0; i < result.output_files.size(); ++i) {
      const RemoteOutputFile& file = result.output_files[i];
      out += fmt::format(R"({}{{"path":{},"digest":{}{}}})", i == 0 ? "" : ",",
                         json_quote(file.path), format_digest(file.digest),
                         file.is_executable ? R"(,"isExecutable":true)" : "");
    }
    out += "]";
    separator = ",";
  }
  if (result.exit_code != 0) {
    out += fmt::format(R"({}"exitCode":{})", separator, result.exit_code);
    separator = ",";
  }
  if (result.stdout_digest) {
    out += fmt::format(R"({}"stdoutDigest":{})", separator, format_digest(*result.stdout_digest));
    separator = ",";
  }
  if (result.stderr_digest) {
    out += fmt::format(R"({}"stderrDigest":{})", separator, format_digest(*result.stderr_digest));
  }
  return out + "}";
}

std::optional<ActionResult> parse_action_result(std::string_view json) {
  Result<JsonValue> document = parse_json(json, JsonLimits{.max_bytes = k_action_limit});
  if (!document || document->kind != JsonValue::Kind::Object) {
    return std::nullopt;
  }
  ActionResult result;
  if (const JsonValue* files = document->find("outputFiles")) {
    if (files->kind != JsonValue::Kind::Array) {
      return std::nullopt;
    }
    for (const JsonValue& item : files->items) {
      const JsonValue* path = item.find("path");
      const JsonValue* digest = item.find("digest");
      const JsonValue* executable = item.find("isExecutable");
      if (path == nullptr || path->kind != JsonValue::Kind::String ||
          !is_safe_relative_path(path->text) || digest == nullptr ||
          (executable != nullptr && executable->kind != JsonValue::Kind::Bool)) {
        return std::nullopt;
      }
      std::optional<BlobDigest> blob = read_digest(*digest);
      if (!blob) {
        return std::nullopt;
      }
      result.output_files.push_back(
          {path->text, std::move(*blob), executable != nullptr && executable->boolean});
    }
    // Two entries for one path could restore either content.
    std::vector<std::string_view> paths;
    for (const RemoteOutputFile& file : result.output_files) {
      paths.emplace_back(file.path);
    }
    std::sort(paths.begin(), paths.end());
    if (std::adjacent_find(paths.begin(), paths.end()) != paths.end()) {
      return std::nullopt;
    }
  }
  if (const JsonValue* exit_code = document->find("exitCode")) {
    std::optional<std::int64_t> code =
        exit_code->as_integer(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!code) {
      return std::nullopt;
    }
    result.exit_code = static_cast<int>(*code);
  }
  for (auto [name, field] : {std::pair{"stdoutDigest", &result.stdout_digest},
                             std::pair{"stderrDigest", &result.stderr_digest}}) {
    if (const JsonValue* value = document->find(name)) {
      *field = read_digest(*value);
      if (!*field) {
        return std::nullopt;
      }
    }
  }
  return result;
}

namespace {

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
    if (!is_hex_digest(digest.hash) ||
        digest.size_bytes > static_cast<std::uint64_t>(k_max_blob_size)) {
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
