#include "platform/http_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

// Only the types and constants: the functions come from dlopen, so the
// program never links libcurl, and the type-checking wrappers (macros
// named like the functions) are not wanted.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "platform/unique_fd.h"
#include "util/redact_url.h"
#include "util/url.h"

namespace vortan::platform {

namespace {

// The few libcurl functions the client calls.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* curl) = nullptr;
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
  void (*easy_reset)(CURL* curl) = nullptr;
  void (*easy_cleanup)(CURL* curl) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
};

template <class Function>
bool find_symbol(void* library, const char* name, Function& function) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    return false;
  }
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return true;
}

struct LoadedCurl {
  CurlApi api;
  std::string error;  // empty when loaded
};

// Loads libcurl and initialises it once for the process, whichever thread
// asks first (curl_global_init is not safe to race with itself in older
// releases). The library stays loaded until the process ends.
// The name the system's libcurl is installed under.
#if defined(__APPLE__)
constexpr const char* k_curl_library = "libcurl.4.dylib";
#else
constexpr const char* k_curl_library = "libcurl.so.4";
#endif

const LoadedCurl& loaded_curl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl out;
    void* library = ::dlopen(k_curl_library, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      out.error = fmt::format("The HTTP library {} cannot be loaded ({})", k_curl_library,
                              why != nullptr ? why : "not found");
      return out;
    }
    CurlApi& api = out.api;
    bool found = find_symbol(library, "curl_global_init", api.global_init) &&
                 find_symbol(library, "curl_easy_init", api.easy_init) &&
                 find_symbol(library, "curl_easy_setopt", api.easy_setopt) &&
                 find_symbol(library, "curl_easy_perform", api.easy_perform) &&
                 find_symbol(library, "curl_easy_getinfo", api.easy_getinfo) &&
                 find_symbol(library, "curl_easy_reset", api.easy_reset) &&
                 find_symbol(library, "curl_easy_cleanup", api.easy_cleanup) &&
                 find_symbol(library, "curl_easy_strerror", api.easy_strerror) &&
                 find_symbol(library, "curl_slist_append", api.slist_append) &&
                 find_symbol(library, "curl_slist_free_all", api.slist_free_all);
    if (!found) {
      out.error = fmt::format("The HTTP library {} lacks a function vortan needs", k_curl_library);
      return out;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      out.error = fmt::format("The HTTP library {} failed to initialise", k_curl_library);
    }
    return out;
  }();
  return loaded;
}

constexpr long k_transfer_buffer = 256L * 1024;

bool is_success(long status) { return status >= 200 && status < 300; }

// What a request's callbacks share with it.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  Status callback_error;
  // Upload from memory.
  std::string_view bytes;
  // Upload from a file.
  int fd = -1;
  std::uint64_t remaining = 0;
  const std::function<void(std::string_view)>* on_piece = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  long status = 0;
  transfer->api->easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (transfer->sink == nullptr || !is_success(status)) {
    return length;
  }
  Status taken = (*transfer->sink)(std::string_view(data, length));
  if (!taken) {
    transfer->callback_error = std::move(taken);
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::size_t on_read_bytes(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = std::min(size * count, transfer->bytes.size());
  std::memcpy(buffer, transfer->bytes.data(), length);
  transfer->bytes.remove_prefix(length);
  return length;
}

std::size_t on_read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, transfer->remaining));
  if (want == 0) {
    return 0;
  }
  ssize_t n = retry_on_interrupt([&] { return ::read(transfer->fd, buffer, want); });
  if (n <= 0) {
    transfer->callback_error =
        n == 0 ? make_error("the file became shorter while it was sent") : os_error(errno);
    return CURL_READFUNC_ABORT;
  }
  auto got = static_cast<std::size_t>(n);
  transfer->remaining -= got;
  if (transfer->on_piece != nullptr) {
    (*transfer->on_piece)(std::string_view(buffer, got));
  }
  return got;
}

class HeaderList {
 public:
  explicit HeaderList(const CurlApi& api) : api_(api) {}
  ~HeaderList() { api_.slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool add(const std::string& line) {
    curl_slist* longer = api_.slist_append(list_, line.c_str());
    if (longer == nullptr) {
      return false;
    }
    list_ = longer;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

}  // namespace

struct HttpClient::Handle {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  HttpClientOptions options;
  char error_text[CURL_ERROR_SIZE] = {};

  ~Handle() {
    if (curl != nullptr) {
      api->easy_cleanup(curl);
    }
  }

  std::string hide(std::string text) const {
    std::vector<std::string> secrets = options.secrets;
    secrets.push_back(options.bearer_token);
    return hide_secrets(std::move(text), secrets);
  }

  // Runs one request: `setup` sets what is particular to it. The status, or
  // an error naming `method` and the URL.
  template <class Setup>
  Result<int> perform(const char* method, const std::string& url,
                      const std::vector<std::string>& extra_headers, Transfer& transfer,
                      Setup setup) {
    const std::string where = hide(fmt::format("{} {}", method, redact_url(url)));
    // Reset forgets the previous request's options but keeps the connection
    // cache, so the next request to the same server reuses its connection.
    api->easy_reset(curl);
    HeaderList headers(*api);
    bool listed = headers.add("Expect:");
    if (!options.bearer_token.empty()) {
      listed = listed && headers.add("Authorization: Bearer " + options.bearer_token);
    }
    for (const std::string& line : extra_headers) {
      listed = listed && headers.add(line);
    }
    if (!listed) {
      return make_error(where + ": out of memory");
    }
    error_text[0] = '\0';
    transfer.api = api;
    transfer.curl = curl;
    api->easy_setopt(curl, CURLOPT_URL, url.c_str());
    api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Older releases lack the option; the URL was checked to be http or
    // https, and redirects are not followed, so nothing else is reached.
    api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    // A stall limit rather than a cap on the whole request: a server that
    // accepts and never answers costs a few seconds, a large blob on a slow
    // but moving link still arrives.
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, k_low_speed_bytes);
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options.request_timeout.count() / 1000)));
    if (options.total_timeout) {
      api->easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    }
    api->easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Larger pieces than the 16 KiB default: fewer callbacks, writes and
    // reads per blob, still nothing like a whole blob in memory.
    api->easy_setopt(curl, CURLOPT_BUFFERSIZE, k_transfer_buffer);
    api->easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, k_transfer_buffer);
    api->easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    api->easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    setup();
    CURLcode code = api->easy_perform(curl);
    // Nothing may point at this frame's header list or transfer afterwards.
    api->easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (!transfer.callback_error) {
      return make_error(hide(where + ": " + transfer.callback_error.error().message));
    }
    if (code != CURLE_OK) {
      std::string detail =
          error_text[0] != '\0' ? std::string(error_text) : std::string(api->easy_strerror(code));
      return make_error(hide(where + ": " + detail));
    }
    long status = 0;
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::open(HttpClientOptions options) {
  // A line break in the token would end the header and start another one.
  if (std::any_of(options.bearer_token.begin(), options.bearer_token.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return make_error("The remote cache token holds a control character");
  }
  const LoadedCurl& loaded = loaded_curl();
  if (!loaded.error.empty()) {
    return make_error(loaded.error);
  }
  auto handle = std::make_unique<Handle>();
  handle->api = &loaded.api;
  handle->options = std::move(options);
  handle->curl = loaded.api.easy_init();
  if (handle->curl == nullptr) {
    return make_error("The HTTP library failed to create a connection handle");
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(handle)));
}

Result<int> HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                            const BodySink& sink) {
  Transfer transfer;
  transfer.sink = &sink;
  return handle_->perform("GET", url, headers, transfer,
                          [&] { handle_->api->easy_setopt(handle_->curl, CURLOPT_HTTPGET, 1L); });
}

Result<int> HttpClient::put_bytes(const std::string& url, std::string_view body,
                                  std::string_view content_type) {
  Transfer transfer;
  transfer.bytes = body;
  const CurlApi* api = handle_->api;
  CURL* curl = handle_->curl;
  return handle_->perform(
      "PUT", url, {fmt::format("Content-Type: {}", content_type)}, transfer, [&] {
        api->easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        api->easy_setopt(curl, CURLOPT_READFUNCTION, &on_read_bytes);
        api->easy_setopt(curl, CURLOPT_READDATA, &transfer);
        api->easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      });
}

Result<int> HttpClient::post_bytes(const std::string& url, const std::vector<std::string>& headers,
                                   std::string_view body, std::string_view content_type) {
  Transfer transfer;
  transfer.bytes = body;
  const CurlApi* api = handle_->api;
  CURL* curl = handle_->curl;
  std::vector<std::string> lines = headers;
  lines.push_back(fmt::format("Content-Type: {}", content_type));
  return handle_->perform("POST", url, lines, transfer, [&] {
    api->easy_setopt(curl, CURLOPT_POST, 1L);
    api->easy_setopt(curl, CURLOPT_READFUNCTION, &on_read_bytes);
    api->easy_setopt(curl, CURLOPT_READDATA, &transfer);
    api->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  });
}

Result<int> HttpClient::put_file(const std::string& url, const std::filesystem::path& path,
                                 std::string_view content_type,
                                 const std::function<void(std::string_view)>& on_piece) {
  UniqueFd fd(
      retry_on_interrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.valid()) {
    return wrap(os_error(errno), "Failed to read file: " + path.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return make_error(path.string() + " is not a regular file");
  }
  Transfer transfer;
  transfer.fd = fd.get();
  transfer.remaining = static_cast<std::uint64_t>(info.st_size);
  transfer.on_piece = &on_piece;
  const CurlApi* api = handle_->api;
  CURL* curl = handle_->curl;
  return handle_->perform(
      "PUT", url, {fmt::format("Content-Type: {}", content_type)}, transfer, [&] {
        api->easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        api->easy_setopt(curl, CURLOPT_READFUNCTION, &on_read_file);
        api->easy_setopt(curl, CURLOPT_READDATA, &transfer);
        api->easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
      });
}

}  // namespace vortan::platform
