/*
 * Turns the OTEL_* variables into the URL, header lines and service name of a trace export, and
 * posts a finished body there. The start-up environment is kept once and read back through
 * trace_environment; otlp_settings works on whatever environment its caller passes and yields
 * settings, nothing or an error. export_spans uses those settings as they come, so the checks of
 * URL, protocol and headers all happen before it.
 */
#include "engine/otlp_export.h"

#include <algorithm>
#include <mutex>

#include "platform/http_client.h"
#include "util/redact_url.h"
#include "util/text.h"
#include "util/url.h"

namespace vortan {

namespace {

// Building the static on first use is thread-safe, but replacing its content takes no lock, so
// keep_trace_environment must be done before other threads read.
platform::Env& kept_environment() {
  static platform::Env environment;
  return environment;
}

// An empty variable counts as unset: an empty traces endpoint falls back to the base one.
std::optional<std::string> value_of(const platform::Env& env, const std::string& name) {
  auto found = env.find(name);
  if (found == env.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second;
}

// The characters HTTP allows in a header name; colon, space and line breaks are not among them.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Adds the "name=value" pairs of `list` to `settings`; the variable's name
// in an error, never a value.
Status add_headers(std::string_view variable, std::string_view list, OtlpSettings& settings) {
  // One past the end marks the finish. "a=1," yields "a=1", then an empty entry at 4, which is
  // skipped, and stops at 5.
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    std::string_view pair =
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    at = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string_view trimmed = trim(pair);
    if (trimmed.empty()) {
      continue;
    }
    // Only the first "=" splits, so "a=b=c" is the name a with the value "b=c".
    std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) {
      return user_error(std::string(variable) + " holds an entry without \"=\"");
    }
    std::string name(trim(trimmed.substr(0, equals)));
    // Trimmed before decoding, so an encoded space at either end of the value survives.
    std::string value = percent_decode(trim(trimmed.substr(equals + 1)));
    // all_of holds for an empty range, hence the separate test for an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      return user_error(std::string(variable) + " holds a header name that cannot be sent");
    }
    // Tested after decoding, so "%0d%0a" is caught before it could start a header line of its own.
    // Taken as unsigned, bytes from 0x80 up pass.
    if (std::any_of(value.begin(), value.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      return user_error(std::string(variable) + " holds a control character in the value of " +
                        name);
    }
    settings.headers.push_back(name + ": " + value);
    // As sent and as written in the variable, which a command may show.
    const std::string_view written = trim(trimmed.substr(equals + 1));
    if (!value.empty()) {
      settings.secrets.push_back(value);
    }
    // "Bearer%20x" is listed in both forms; a value without escapes is listed once.
    if (written != value) {
      settings.secrets.emplace_back(written);
    }
  }
  return ok();
}

}  // namespace

void keep_trace_environment(platform::Env environment) {
  kept_environment() = std::move(environment);
}

const platform::Env& trace_environment() { return kept_environment(); }

platform::Env trace_variables_of(const platform::Env& env) {
  platform::Env kept;
  for (const auto& [name, value] : env) {
    if (name == "TRACEPARENT" || name == "TRACESTATE" || name.starts_with("OTEL_")) {
      kept.emplace(name, value);
    }
  }
  return kept;
}

Result<std::optional<OtlpSettings>> otlp_settings(const platform::Env& env) {
  // Looked at first, so a disabled SDK gives no error for a bad endpoint or protocol.
  if (auto disabled = value_of(env, "OTEL_SDK_DISABLED"); disabled && *disabled == "true") {
    return std::optional<OtlpSettings>();
  }
  OtlpSettings settings;
  if (auto traces = value_of(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    settings.url = *traces;
  } else if (auto base = value_of(env, "OTEL_EXPORTER_OTLP_ENDPOINT")) {
    std::string url = *base;
    while (!url.empty() && url.back() == '/') {
      url.pop_back();
    }
    settings.url = url + "/v1/traces";
  } else {
    return std::optional<OtlpSettings>();
  }
  std::optional<std::string> protocol = value_of(env, "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL");
  if (!protocol) {
    protocol = value_of(env, "OTEL_EXPORTER_OTLP_PROTOCOL");
  }
  // An unset protocol is accepted. This comes after the endpoint, so without one an unsupported
  // protocol is no error.
  if (protocol && *protocol != "http/json") {
    return user_error("the OTLP protocol " + *protocol +
                      " is not supported; set OTEL_EXPORTER_OTLP_PROTOCOL=http/json");
  }
  if (Result<HttpUrl> checked = check_http_url(settings.url); !checked) {
    return user_error("the OTLP endpoint " + redact_url(settings.url) +
                      " is not usable: " + checked.error().message);
  }
  // Lines are appended, never replaced: a name in both variables gives two entries, the traces one
  // last.
  for (const char* variable : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
    if (auto list = value_of(env, variable)) {
      TRY(add_headers(variable, *list, settings));
      // The variable's whole text is a secret too, beside the single values.
      settings.secrets.push_back(*list);
    }
  }
  settings.service_name = value_of(env, "OTEL_SERVICE_NAME").value_or("vortan");
  return std::optional<OtlpSettings>(std::move(settings));
}

Status export_spans(const OtlpSettings& settings, std::string_view body) {
  platform::HttpClientOptions options;
  options.connect_timeout = k_export_limit;
  options.request_timeout = k_export_limit;
  options.total_timeout = k_export_limit;
  options.secrets = settings.secrets;
  TRY_ASSIGN(std::unique_ptr<platform::HttpClient> client,
             platform::HttpClient::open(std::move(options)));
  TRY_ASSIGN(int status,
             client->post_bytes(settings.url, settings.headers, body, "application/json"));
  // A redirect status that reaches this point is an error like any other outside 200 to 299.
  if (status < 200 || status > 299) {
    return make_error("the collector at " + redact_url(settings.url) + " answered " +
                      std::to_string(status));
  }
  return ok();
}

}  // namespace vortan
