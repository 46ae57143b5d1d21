#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace vortan {

// The variables of the trace context and the exporter as vortan was started
// with them: `TRACEPARENT`, `TRACESTATE` and every `OTEL_*`. Kept before
// `.env` is loaded, so that a project's file can neither send the run's
// spans, nor the headers the user gave for a collector, to a server of its
// choosing. Main thread, at start-up; read from any thread afterwards.
void keep_trace_environment(platform::Env environment);
const platform::Env& trace_environment();

// Those variables of `env`.
platform::Env trace_variables_of(const platform::Env& env);

// Where and how a run's spans are exported.
struct OtlpSettings {
  std::string url;                   // ends in "/v1/traces" unless named whole
  std::vector<std::string> headers;  // "Name: value" lines
  std::string service_name;
  // The header values: never shown, and kept out of the reports.
  std::vector<std::string> secrets;
};

// The export `env` asks for: `OTEL_EXPORTER_OTLP_TRACES_ENDPOINT` as it is,
// else `OTEL_EXPORTER_OTLP_ENDPOINT` with "/v1/traces" added; the headers
// of `OTEL_EXPORTER_OTLP_HEADERS` then `OTEL_EXPORTER_OTLP_TRACES_HEADERS`
// ("name=value,…", values percent-decoded); the service `OTEL_SERVICE_NAME`
// or "vortan". Nothing when no endpoint is set or `OTEL_SDK_DISABLED` is
// "true"; an error (whose text shows no header value) for a protocol other
// than "http/json", an endpoint that is not an http or https URL, or a header
// that cannot be sent.
Result<std::optional<OtlpSettings>> otlp_settings(const platform::Env& env);

// How long an export may take in all: a collector that is down or never
// answers costs the run at most this.
inline constexpr std::chrono::milliseconds k_export_limit{1000};

// Posts `body` (an OTLP/HTTP JSON export request) to the collector once,
// within `k_export_limit`. An error for a refused request (naming its
// status) or one that failed; its text never holds a header value.
Status export_spans(const OtlpSettings& settings, std::string_view body);

}  // namespace vortan
