/*
 * Sends HTTP requests through a libcurl loaded at run time and turns each result into a status
 * code or an error with secrets hidden. Opening a client resolves the library's functions once per
 * process and creates a handle whose connections later requests reuse. A single request resets
 * that handle, applies the common options, adds its own and runs to the end on the calling thread;
 * a batch spreads its URLs over a pool of handles driven by one multi handle. In both, libcurl's
 * callbacks reach the caller's sinks, bytes or files through a Transfer, which must stay in place
 * until the request ends.
 */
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
  // The signatures must match libcurl's own: the addresses are copied in as raw bytes, so the
  // compiler cannot catch a mismatch.
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  // Variadic, so nothing converts the arguments: a numeric option needs exactly a `long`, and a
  // `_LARGE` one a `curl_off_t`. That is why the calls below write `1L` and cast sizes.
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* curl) = nullptr;
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
  void (*easy_reset)(CURL* curl) = nullptr;
  void (*easy_cleanup)(CURL* curl) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* curl) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* curl) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMcode (*multi_wait)(CURLM* multi, curl_waitfd* extra, unsigned count, int timeout_ms,
                          int* ready) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left) = nullptr;
  const char* (*multi_strerror)(CURLMcode code) = nullptr;
};

// Stores the address of `name` in `function`; false, with `function` untouched, when the library
// lacks it.
template <class Function>
bool find_symbol(void* library, const char* name, Function& function) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    return false;
  }
  // The address is copied byte for byte because C++ does not guarantee a cast from an object
  // pointer to a function pointer; the sizes must agree for that.
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return true;
}

// `api` may be called only when `error` is empty: after a failure some or all of its pointers are
// still null.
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

// The static's initialiser runs once even when threads race, and its result is kept either way:
// after a failed load, later calls return the same error without trying again.
const LoadedCurl& loaded_curl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl out;
    // RTLD_NOW makes an unresolved dependency fail here, where it can be reported, rather than in
    // the middle of a request; RTLD_LOCAL keeps the library's symbols from serving later loaded
    // ones.
    void* library = ::dlopen(k_curl_library, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      out.error = fmt::format("The HTTP library {} cannot be loaded ({})", k_curl_library,
                              why != nullptr ? why : "not found");
      return out;
    }
    CurlApi& api = out.api;
    // The chain stops at the first missing name, so one absent function rejects the whole library.
    bool found = find_symbol(library, "curl_global_init", api.global_init) &&
                 find_symbol(library, "curl_easy_init", api.easy_init) &&
                 find_symbol(library, "curl_easy_setopt", api.easy_setopt) &&
                 find_symbol(library, "curl_easy_perform", api.easy_perform) &&
                 find_symbol(library, "curl_easy_getinfo", api.easy_getinfo) &&
                 find_symbol(library, "curl_easy_reset", api.easy_reset) &&
                 find_symbol(library, "curl_easy_cleanup", api.easy_cleanup) &&
                 find_symbol(library, "curl_easy_strerror", api.easy_strerror) &&
                 find_symbol(library, "curl_slist_append", api.slist_append) &&
                 find_symbol(library, "curl_slist_free_all", api.slist_free_all) &&
                 find_symbol(library, "curl_multi_init", api.multi_init) &&
                 find_symbol(library, "curl_multi_cleanup", api.multi_cleanup) &&
                 find_symbol(library, "curl_multi_add_handle", api.multi_add_handle) &&
                 find_symbol(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
                 find_symbol(library, "curl_multi_perform", api.multi_perform) &&
                 find_symbol(library, "curl_multi_wait", api.multi_wait) &&
                 find_symbol(library, "curl_multi_info_read", api.multi_info_read) &&
                 find_symbol(library, "curl_multi_strerror", api.multi_strerror);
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

// A `long` because it goes straight into the variadic option call.
constexpr long k_transfer_buffer = 256L * 1024;

// 200 to 299; a redirect such as 304 does not count.
bool is_success(long status) { return status >= 200 && status < 300; }

// What a request's callbacks share with it.
struct Transfer {
  // Set by `set_common_options`, so that `on_body` can ask for the status while the response is
  // still arriving.
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  // Null when the caller does not want the response body, as for uploads.
  const BodySink* sink = nullptr;
  // Why a callback stopped the request. libcurl itself would report only that some callback
  // aborted, so `outcome` looks here first.
  Status callback_error;
  // Upload from memory.
  std::string_view bytes;
  // Upload from a file.
  int fd = -1;
  // Bytes of the announced size not yet read from `fd`.
  std::uint64_t remaining = 0;
  const std::function<void(std::string_view)>* on_piece = nullptr;
};

// Hands a piece of the response to the sink, but only for a 2xx status, so an error page does not
// end up in the caller's data.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  long status = 0;
  transfer->api->easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (transfer->sink == nullptr || !is_success(status)) {
    // Claiming the whole piece as taken discards it and lets the request finish, so the caller
    // gets the status; a smaller count would make libcurl abort.
    return length;
  }
  Status taken = (*transfer->sink)(std::string_view(data, length));
  if (!taken) {
    transfer->callback_error = std::move(taken);
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Copies the next part of `bytes` and drops it from the view. A 600-byte body read through a
// 256-byte buffer gives 256, 256 and 88; a further call gives 0, which libcurl takes as the end.
std::size_t on_read_bytes(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = std::min(size * count, transfer->bytes.size());
  std::memcpy(buffer, transfer->bytes.data(), length);
  transfer->bytes.remove_prefix(length);
  return length;
}

// Sends no more than the size measured when the file was opened, even if the file has grown since:
// the server was told that length.
std::size_t on_read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, transfer->remaining));
  // Must come before the read: a read of 0 bytes returns 0, which below means that the file ended
  // too early.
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
  // A short read is fine: only what was read is subtracted, and libcurl asks again for the rest.
  transfer->remaining -= got;
  if (transfer->on_piece != nullptr) {
    (*transfer->on_piece)(std::string_view(buffer, got));
  }
  return got;
}

// Owns a libcurl header list. libcurl keeps only the pointer given as CURLOPT_HTTPHEADER, so this
// must outlive the requests that use it.
class HeaderList {
 public:
  explicit HeaderList(const CurlApi& api) : api_(api) {}
  ~HeaderList() { api_.slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  // Appends a copy of `line`. On failure libcurl returns null and leaves the old list alone, so
  // `list_` is kept and the destructor still frees it.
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

// One of the handles of `get_many`, with what its current request shares
// with the callbacks.
struct ParallelSlot {
  // Lives as long as the client, so later batches use it again.
  CURL* curl = nullptr;
  // Position of the current request in the batch's `urls`; it changes each time the slot is
  // reused.
  std::size_t index = 0;
  Transfer transfer;
  // Owned here because `transfer` holds only a pointer to it.
  BodySink sink;
  // An upload's file and what sees each piece sent.
  std::optional<UniqueFd> file;
  // Kept here for the same reason as `sink`: `transfer.on_piece` points at it.
  std::function<void(std::string_view)> piece;
  // libcurl writes here during a transfer, so the slot must not move; hence the pool holds
  // pointers rather than slots.
  char error_text[CURL_ERROR_SIZE] = {};
};

// The client's state behind its header. `curl` serves the single requests and `slots` the batches,
// and libcurl handles must not be used by two threads at once.
struct HttpClient::Handle {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  HttpClientOptions options;
  char error_text[CURL_ERROR_SIZE] = {};
  // For `get_many`, made on its first call: the multi handle keeps the
  // connections of its handles between calls.
  CURLM* multi = nullptr;
  // Grows to the largest parallelism asked for so far and is not shrunk between calls.
  std::vector<std::unique_ptr<ParallelSlot>> slots;

  // Easy handles go before the multi handle. By then none is still in the set, because `run_many`
  // takes out each one it added before it returns.
  ~Handle() {
    for (const auto& slot : slots) {
      if (slot->curl != nullptr) {
        api->easy_cleanup(slot->curl);
      }
    }
    if (multi != nullptr) {
      api->multi_cleanup(multi);
    }
    if (curl != nullptr) {
      api->easy_cleanup(curl);
    }
  }

  // The options every request has, on `handle`.
  void set_common_options(CURL* handle, const std::string& url, curl_slist* headers,
                          Transfer& transfer, char* error_buffer) const {
    transfer.api = api;
    transfer.curl = handle;
    // libcurl copies the URL, but keeps bare pointers to the header list, the error buffer and the
    // transfer, so those must live until the request ends.
    api->easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Without this libcurl may use SIGALRM to time out name lookups, which is unsuitable in a
    // process with several threads.
    api->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Older releases lack the option; the URL was checked to be http or
    // https, and redirects are not followed, so nothing else is reached.
    api->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer therefore reaches the caller as a plain status, with its body dropped by
    // `on_body`.
    api->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    api->easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    // A stall limit rather than a cap on the whole request: a server that
    // accepts and never answers costs a few seconds, a large blob on a slow
    // but moving link still arrives.
    api->easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, k_low_speed_bytes);
    // Whole seconds, rounded down but at least 1: 2500 gives 2, and 400 gives 1 rather than 0,
    // which would turn the stall limit off.
    api->easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options.request_timeout.count() / 1000)));
    if (options.total_timeout) {
      api->easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(options.total_timeout->count()));
    }
    api->easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Larger pieces than the 16 KiB default: fewer callbacks, writes and
    // reads per blob, still nothing like a whole blob in memory.
    api->easy_setopt(handle, CURLOPT_BUFFERSIZE, k_transfer_buffer);
    api->easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, k_transfer_buffer);
    api->easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    api->easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  }

  // The request headers every request sends, with `extra` lines; false when
  // out of memory.
  bool add_headers(HeaderList& headers, const std::vector<std::string>& extra) const {
    // A header name with nothing after the colon removes libcurl's own header: without this, an
    // upload could first wait for the server's "100 Continue".
    bool listed = headers.add("Expect:");
    if (!options.bearer_token.empty()) {
      listed = listed && headers.add("Authorization: Bearer " + options.bearer_token);
    }
    for (const std::string& line : extra) {
      listed = listed && headers.add(line);
    }
    return listed;
  }

  // How a finished request went: its status, or an error naming `where`.
  Result<int> outcome(CURL* handle, CURLcode code, Transfer& transfer, const char* error_buffer,
                      const std::string& where) const {
    // Checked before `code`: after a callback abort `code` is an error as well, but a less telling
    // one.
    if (!transfer.callback_error) {
      return make_error(hide(where + ": " + transfer.callback_error.error().message));
    }
    if (code != CURLE_OK) {
      // The buffer has the more specific text, but libcurl does not fill it for every error; then
      // the general text for the code is used.
      std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                   : std::string(api->easy_strerror(code));
      return make_error(hide(where + ": " + detail));
    }
    // Any status counts as a result here, 404 and 500 included; only a request that did not
    // complete is an error.
    long status = 0;
    api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

  // The bearer token is added to the configured secrets, since messages can carry text from the
  // URL or from libcurl.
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
    if (!add_headers(headers, extra_headers)) {
      return make_error(where + ": out of memory");
    }
    // libcurl writes the buffer only on failure, so an old message would otherwise be reported for
    // this request.
    error_text[0] = '\0';
    set_common_options(curl, url, headers.get(), transfer, error_text);
    // After the reset and the common options, as the reset would wipe what `setup` sets.
    setup();
    CURLcode code = api->easy_perform(curl);
    // Nothing may point at this frame's header list or transfer afterwards.
    api->easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    return outcome(curl, code, transfer, error_text, where);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

// Defined here, where `Handle` is complete, because the owning pointer needs that to delete it.
HttpClient::~HttpClient() = default;

// The token is checked before the library is loaded, so a bad one is reported even where libcurl
// is missing.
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
  // The pointer stays valid because the loaded functions live in a static.
  handle->api = &loaded.api;
  handle->options = std::move(options);
  handle->curl = loaded.api.easy_init();
  if (handle->curl == nullptr) {
    return make_error("The HTTP library failed to create a connection handle");
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(handle)));
}

// Blocks until the response is complete. `sink` sees the body of a 2xx answer only; for others,
// just the status returns.
Result<int> HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                            const BodySink& sink) {
  Transfer transfer;
  transfer.sink = &sink;
  return handle_->perform("GET", url, headers, transfer,
                          [&] { handle_->api->easy_setopt(handle_->curl, CURLOPT_HTTPGET, 1L); });
}

// Runs one request per URL, at most `parallel` at a time, and calls `done` as each finishes, so
// not necessarily in the order of `urls`. With 5 URLs and 2 slots, URLs 0 and 1 start together,
// and URL 2 starts once either is finished. A failed request is reported through `done` and the
// batch goes on; an error from `prepare`, from `done` or from the multi handle ends the batch and
// drops the requests in flight without a `done` call.
Status HttpClient::run_many(const char* method, const std::vector<std::string>& urls,
                            std::size_t parallel, const std::vector<std::string>& extra_headers,
                            const std::function<Status(ParallelSlot& slot)>& prepare,
                            const IndexedDone& done) {
  Handle& h = *handle_;
  const CurlApi* api = h.api;
  // Also protects the clamp below, whose upper bound must not be under 1.
  if (urls.empty()) {
    return ok();
  }
  if (h.multi == nullptr) {
    h.multi = api->multi_init();
    if (h.multi == nullptr) {
      return make_error("The HTTP library failed to create a transfer set");
    }
  }
  // 0 becomes 1, and 8 for 3 URLs becomes 3.
  parallel = std::clamp<std::size_t>(parallel, 1, urls.size());
  // Slots of earlier batches are reused and only the shortfall is created; when there are more,
  // just the first `parallel` take part.
  while (h.slots.size() < parallel) {
    auto slot = std::make_unique<ParallelSlot>();
    slot->curl = api->easy_init();
    if (slot->curl == nullptr) {
      return make_error("The HTTP library failed to create a connection handle");
    }
    h.slots.push_back(std::move(slot));
  }
  // One list shared by all requests of the batch, so it is declared outside the loop and outlives
  // them.
  HeaderList headers(*api);
  if (!h.add_headers(headers, extra_headers)) {
    return make_error("Out of memory for the request headers");
  }
  // Between rounds each participating slot is either in `idle` or in `busy`; `busy` holds exactly
  // those added to the multi handle.
  std::vector<ParallelSlot*> idle;
  for (std::size_t i = 0; i < parallel; ++i) {
    idle.push_back(h.slots[i].get());
  }
  std::vector<ParallelSlot*> busy;
  // Whatever ends the loop, no handle stays in the set nor points at this
  // frame's headers, sinks or files.
  auto release = [&](ParallelSlot* slot) {
    // Aborts the transfer if it is still running. It comes before the file is closed so that
    // `on_read_file` cannot be called on a closed descriptor.
    api->multi_remove_handle(h.multi, slot->curl);
    api->easy_setopt(slot->curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    slot->file.reset();
  };
  auto stop_all = [&] {
    for (ParallelSlot* slot : busy) {
      release(slot);
    }
    busy.clear();
  };
  auto where = [&](std::size_t index) {
    return h.hide(fmt::format("{} {}", method, redact_url(urls[index])));
  };
  std::size_t next = 0;
  // Goes on after the last URL has started, until the last busy slot has finished.
  while (next < urls.size() || !busy.empty()) {
    while (next < urls.size() && !idle.empty()) {
      ParallelSlot* slot = idle.back();
      idle.pop_back();
      // Set before `prepare`, which picks the URL's file or sink by it.
      slot->index = next;
      // Clears what the slot's previous request left, above all its `callback_error`, which would
      // make this one look failed.
      slot->transfer = Transfer{};
      slot->error_text[0] = '\0';
      // Reset keeps the handle's connection for the next request.
      api->easy_reset(slot->curl);
      h.set_common_options(slot->curl, urls[next], headers.get(), slot->transfer, slot->error_text);
      // The way back from a finished libcurl handle to its slot, read below through
      // CURLINFO_PRIVATE.
      api->easy_setopt(slot->curl, CURLOPT_PRIVATE, static_cast<void*>(slot));
      // A slot that fails here was not yet added to the multi handle, so it goes back to `idle`
      // without `release`. `next` has not moved and still names the failing URL.
      if (Status prepared = prepare(*slot); !prepared) {
        idle.push_back(slot);
        stop_all();
        return make_error(where(next) + ": " + prepared.error().message);
      }
      // This slot is not in `busy` yet, so `stop_all` would miss its file; it is closed here.
      if (CURLMcode added = api->multi_add_handle(h.multi, slot->curl); added != CURLM_OK) {
        slot->file.reset();
        stop_all();
        return make_error(where(next) + ": " + api->multi_strerror(added));
      }
      busy.push_back(slot);
      ++next;
    }
    int running = 0;
    // Does whatever can be done without blocking. `running` is not needed: finished requests are
    // picked up from the message queue below.
    if (CURLMcode performed = api->multi_perform(h.multi, &running); performed != CURLM_OK) {
      stop_all();
      return make_error(std::string("The HTTP transfers failed: ") +
                        api->multi_strerror(performed));
    }
    int left = 0;
    bool finished_any = false;
    while (CURLMsg* message = api->multi_info_read(h.multi, &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      finished_any = true;
      void* owner = nullptr;
      api->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      auto* slot = static_cast<ParallelSlot*>(owner);
      // Copied out now, because the message is no longer valid once its handle leaves the set in
      // `release`.
      CURLcode code = message->data.result;
      Result<int> outcome =
          h.outcome(slot->curl, code, slot->transfer, slot->error_text, where(slot->index));
      release(slot);
      busy.erase(std::find(busy.begin(), busy.end(), slot));
      idle.push_back(slot);
      // Called after the slot is released and idle, so its file is already closed, and `stop_all`
      // then touches only the other requests.
      if (Status taken = done(slot->index, std::move(outcome)); !taken) {
        stop_all();
        return taken;
      }
    }
    // Skipped when a request has just finished, since its slot can take the next URL at once.
    // Otherwise this sleeps until a socket is ready, for at most 100 ms, instead of spinning.
    if (!finished_any && !busy.empty()) {
      int ready = 0;
      if (CURLMcode waited = api->multi_wait(h.multi, nullptr, 0, 100, &ready);
          waited != CURLM_OK) {
        stop_all();
        return make_error(std::string("The HTTP transfers failed: ") + api->multi_strerror(waited));
      }
    }
  }
  return ok();
}

// Passes each piece of a 2xx body to `sink` with the index of its URL. Pieces of different URLs
// may interleave, while those of one URL arrive in order.
Status HttpClient::get_many(const std::vector<std::string>& urls, std::size_t parallel,
                            const IndexedSink& sink, const IndexedDone& done) {
  const CurlApi* api = handle_->api;
  return run_many(
      "GET", urls, parallel, {},
      [&](ParallelSlot& slot) -> Status {
        // The index is copied, so the closure does not depend on the slot's later changes.
        slot.sink = [&sink, index = slot.index](std::string_view piece) {
          return sink(index, piece);
        };
        slot.transfer.sink = &slot.sink;
        api->easy_setopt(slot.curl, CURLOPT_HTTPGET, 1L);
        return ok();
      },
      done);
}

// Uploads `paths[i]` to `urls[i]`, so `paths` needs an entry for each URL. A file is opened only
// when a slot takes it, which keeps at most `parallel` open at once. A file that cannot be opened
// ends the whole batch rather than being reported through `done`.
Status HttpClient::put_files_many(const std::vector<std::string>& urls,
                                  const std::vector<std::filesystem::path>& paths,
                                  std::size_t parallel, std::string_view content_type,
                                  const IndexedPiece& on_piece, const IndexedDone& done) {
  const CurlApi* api = handle_->api;
  return run_many(
      "PUT", urls, parallel, {fmt::format("Content-Type: {}", content_type)},
      [&](ParallelSlot& slot) -> Status {
        const std::filesystem::path& path = paths[slot.index];
        // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the check below then
        // refuses it.
        UniqueFd fd(retry_on_interrupt(
            [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
        if (!fd.valid()) {
          return wrap(os_error(errno), "Failed to read file: " + path.string());
        }
        struct stat info {};
        // Asks the open descriptor, not the path, so type and size belong to the very file that is
        // read, even if the path is replaced meanwhile.
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
          return make_error(path.string() + " is not a regular file");
        }
        slot.file.emplace(std::move(fd));
        slot.piece = [&on_piece, index = slot.index](std::string_view piece) {
          on_piece(index, piece);
        };
        slot.transfer.fd = slot.file->get();
        // The same size is announced to the server below, so `on_read_file` stops exactly where
        // the announced body ends.
        slot.transfer.remaining = static_cast<std::uint64_t>(info.st_size);
        slot.transfer.on_piece = &slot.piece;
        api->easy_setopt(slot.curl, CURLOPT_UPLOAD, 1L);
        api->easy_setopt(slot.curl, CURLOPT_READFUNCTION, &on_read_file);
        api->easy_setopt(slot.curl, CURLOPT_READDATA, &slot.transfer);
        api->easy_setopt(slot.curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(info.st_size));
        return ok();
      },
      done);
}

// `body` is not copied and must stay valid for the call, which returns only when the request is
// over. The response body is dropped.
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
        // Taken from `body`, which keeps its full length, while `transfer.bytes` shrinks as it is
        // sent.
        api->easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      });
}

// Like `put_bytes`, but with the caller's own header lines as well.
Result<int> HttpClient::post_bytes(const std::string& url, const std::vector<std::string>& headers,
                                   std::string_view body, std::string_view content_type) {
  Transfer transfer;
  transfer.bytes = body;
  const CurlApi* api = handle_->api;
  CURL* curl = handle_->curl;
  std::vector<std::string> lines = headers;
  // Without it libcurl would label a POST as a URL-encoded form.
  lines.push_back(fmt::format("Content-Type: {}", content_type));
  return handle_->perform("POST", url, lines, transfer, [&] {
    api->easy_setopt(curl, CURLOPT_POST, 1L);
    api->easy_setopt(curl, CURLOPT_READFUNCTION, &on_read_bytes);
    api->easy_setopt(curl, CURLOPT_READDATA, &transfer);
    // No CURLOPT_POSTFIELDS is set, so libcurl fetches the body from the read callback; the size
    // lets it announce a length up front.
    api->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  });
}

// Uploads one file on the client's single handle. Problems with the file are reported before
// anything is sent, and `on_piece` sees each piece, in order, as it is read for sending.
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
  // Borrowed: `fd` keeps ownership and closes the file after `perform` has returned.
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
