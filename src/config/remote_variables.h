#pragma once

#include <string_view>

namespace vortan {

// The environment variables that set up the remote cache
// (VORTAN_REMOTE_CACHE, VORTAN_REMOTE_CACHE_TOKEN, VORTAN_REMOTE_CACHE_MODE
// and any later one of the family) all start with this. They are read from
// the environment vortan was started with and nowhere else: `.env` cannot
// set them, commands cannot refer to them, and tasks do not inherit them.
inline constexpr std::string_view k_remote_variable_prefix = "VORTAN_REMOTE_CACHE";

// Whether `name` is one of those variables.
inline bool is_remote_variable(std::string_view name) {
  return name.starts_with(k_remote_variable_prefix);
}

// The OpenTelemetry exporter's variables (the collector's endpoint, its
// headers, the protocol): like the remote cache's, a project's `.env` may
// not set them, or it could send the headers the user gave for a
// collector, to vortan's export or to a task's own, to a server of its
// choosing.
inline constexpr std::string_view k_exporter_variable_prefix = "OTEL_EXPORTER_OTLP_";

inline bool is_exporter_variable(std::string_view name) {
  return name.starts_with(k_exporter_variable_prefix);
}

}  // namespace vortan
