#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/summary.h"

namespace vortan {

// The W3C trace context a run belongs to: the trace's id (32 lowercase hex
// digits, not all zero), the span that started vortan (16 hex digits; empty
// when nothing did), the trace flags (2 hex digits) and the `TRACESTATE`
// that came with it, passed on untouched.
struct TraceContext {
  std::string trace_id;
  std::string parent_id;
  std::string flags = "01";
  std::string state;
};

// The context a `TRACEPARENT` value names: "00-<trace id>-<parent id>-<flags>"
// in lowercase hex, or a later version's value whose first four fields read
// so. Nothing for any other text, an all-zero id or version "ff": such a
// value is ignored, as if it were unset.
std::optional<TraceContext> parse_traceparent(std::string_view text);

// The `TRACEPARENT` value naming span `span_id` of trace `trace_id`.
std::string format_traceparent(std::string_view trace_id, std::string_view span_id,
                               std::string_view flags);

// `bytes` as lowercase hex digits, two a byte.
std::string hex_id(std::string_view bytes);

// A span's attribute value: text, a whole number or a truth value.
using TraceValue = std::variant<std::string, std::int64_t, bool>;

struct TraceAttribute {
  std::string key;
  TraceValue value;
};

// One timed piece of a run: the run itself, a task, or one of the cache's
// steps for a task. Times are since the run began; `lane` is the worker
// that did it (from 1), 0 for the run.
struct TraceSpan {
  std::string name;
  std::string category;  // "run", "task" or "cache"
  std::string span_id;
  std::string parent_id;  // empty for a span without a parent
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds duration{0};
  std::uint64_t lane = 0;
  std::vector<TraceAttribute> attributes;
  bool failed = false;
};

// A run as a timeline: the run's span first, each task's after it in plan
// order, each followed by its cache steps.
struct RunTrace {
  TraceContext context;
  // The wall-clock time the run began, in nanoseconds since the Unix epoch.
  std::int64_t start_unix_ns = 0;
  std::vector<TraceSpan> spans;
};

// What a run's trace is made of.
struct TraceFacts {
  TraceContext context;
  std::string run_span_id;
  std::chrono::system_clock::time_point start;
  // The moment the run began on the clock the tasks' times are read on, and
  // how long it took.
  std::chrono::steady_clock::time_point clock_start;
  std::chrono::nanoseconds duration{0};
  std::int32_t exit_status = 0;
  bool interrupted = false;
  std::vector<TaskOutcome> tasks;  // in plan order
  Chain critical_path;
  // A fresh span id for each cache step.
  std::function<std::string()> new_span_id;
};

// The run's trace: a span for the run, one for each task that started (its
// status, reason, cache key, whether the local or the remote cache served
// it, its worker, and whether it lies on the critical path), and one for
// each of the cache's steps, inside its task. A task lasts from `started`
// to `ended`; one without an end (cut off by an interrupt) until the run's
// end.
RunTrace build_run_trace(const TraceFacts& facts);

// The trace as Chrome trace-event JSON (`{"traceEvents": [...]}`): one
// complete ("X") event a span, `ts` and `dur` in microseconds since the run
// began, `tid` its lane, named lanes ("run", "worker N"), attributes as
// `args`; a critical task's category also says "critical".
std::string format_chrome_trace(const RunTrace& trace);

// The trace as an OTLP/HTTP JSON export request (`resourceSpans`), the
// resource named `service_name`, every attribute's key prefixed "vortan.".
std::string format_otlp_json(const RunTrace& trace, std::string_view service_name);

}  // namespace vortan
