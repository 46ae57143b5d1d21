/*
 * Turns the facts of a run into a timeline, writes that timeline in two JSON formats, and reads
 * and writes the traceparent value that ties it to a wider trace. build_run_trace does the
 * placing: it turns steady-clock moments into offsets from the run's start, links spans by parent
 * id and keeps cache steps inside their tasks. format_chrome_trace and format_otlp_json then read
 * the finished RunTrace, so both start from the same times and attributes. The Chrome form keeps
 * the offsets, in microseconds, while the OTLP form adds them to the wall-clock start.
 */
#include "engine/trace.h"

#include <algorithm>

#include "util/json.h"

namespace vortan {

namespace {

// True for empty text as well, so the caller has to fix the length first, as parse_traceparent
// does.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool all_zero(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

// Drops the fraction instead of rounding: 1999 ns gives 1.
std::int64_t micros(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count();
}

// A moment before `origin` counts as 0, so no span can start before the run.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point origin,
                               std::chrono::steady_clock::time_point when) {
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(when - origin));
}

// The last branch takes whatever is left to be a bool. A fourth alternative in TraceValue would
// make std::get throw here until it gets a branch of its own.
void write_value(JsonWriter& json, const TraceValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    json.string(*text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    json.integer(*number);
  } else {
    json.boolean(std::get<bool>(value));
  }
}

std::string_view cache_hit(TaskStatus status) {
  return status == TaskStatus::Cached     ? "local"
         : status == TaskStatus::Restored ? "remote"
                                          : "none";
}

}  // namespace

// Works by fixed offsets: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters make 55, with the dashes at 2, 35
// and 52. The length is tested first, so the indexing and the substr calls stay inside the text.
// `state` is left empty because this value does not carry it.
std::optional<TraceContext> parse_traceparent(std::string_view text) {
  // version "-" trace id "-" parent id "-" flags, then more fields only in
  // a later version.
  if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') {
    return std::nullopt;
  }
  std::string_view version = text.substr(0, 2);
  std::string_view trace_id = text.substr(3, 32);
  std::string_view parent_id = text.substr(36, 16);
  std::string_view flags = text.substr(53, 2);
  // "ff" is valid hex, so it has to be refused by name; upper-case digits already fail the hex
  // test.
  if (!is_lower_hex(version) || version == "ff" || !is_lower_hex(trace_id) ||
      !is_lower_hex(parent_id) || !is_lower_hex(flags) || all_zero(trace_id) ||
      all_zero(parent_id)) {
    return std::nullopt;
  }
  // Index 55 is read only when the text is longer than 55. "01-...-01-extra" passes,
  // "01-...-01extra" fails for want of the dash, and "00-...-01-extra" fails on its version.
  if (text.size() > 55 && (version == "00" || text[55] != '-')) {
    return std::nullopt;
  }
  return TraceContext{.trace_id = std::string(trace_id),
                      .parent_id = std::string(parent_id),
                      .flags = std::string(flags),
                      .state = {}};
}

// Writes version 00 whatever version the context was read from. The parts are not checked, so the
// caller must pass 32, 16 and 2 lowercase hex digits for parse_traceparent to accept the result.
std::string format_traceparent(std::string_view trace_id, std::string_view span_id,
                               std::string_view flags) {
  std::string text = "00-";
  text.append(trace_id).append("-").append(span_id).append("-").append(flags);
  return text;
}

std::string hex_id(std::string_view bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    // char may be signed; without the cast a byte such as 0xff could become a negative index. 0x1a
    // gives 26 >> 4 = 1 and 26 & 15 = 10, so "1a".
    const auto value = static_cast<unsigned char>(byte);
    text.push_back(k_digits[value >> 4U]);
    text.push_back(k_digits[value & 0xfU]);
  }
  return text;
}

// One pass in plan order, with a task's steps pushed right after it. Parent ids make the tree: the
// run hangs under the caller's span, tasks under `run_span_id` and steps under their task's
// `span_id`.
RunTrace build_run_trace(const TraceFacts& facts) {
  RunTrace trace;
  trace.context = facts.context;
  // The only wall-clock reading used. The offsets below come from the steady clock, which does not
  // jump when the system time is changed.
  trace.start_unix_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(facts.start.time_since_epoch()).count();
  TraceSpan run{.name = "vortan run",
                .category = "run",
                .span_id = facts.run_span_id,
                .parent_id = facts.context.parent_id,
                .start = std::chrono::nanoseconds(0),
                .duration = facts.duration,
                .lane = 0,
                .attributes = {{"exit_status", std::int64_t{facts.exit_status}},
                               {"interrupted", facts.interrupted}},
                .failed = facts.exit_status != 0};
  trace.spans.push_back(std::move(run));
  const auto& critical = facts.critical_path.names;
  for (const TaskOutcome& task : facts.tasks) {
    // Without a start time a task has no place on the timeline, so its steps are left out too.
    if (!task.started) {
      continue;
    }
    const std::chrono::nanoseconds start = since(facts.clock_start, *task.started);
    // From the moment its worker took it up to the moment it handed it
    // back; one cut off by an interrupt ran until the run ended.
    const std::chrono::nanoseconds end =
        task.ended ? since(facts.clock_start, *task.ended) : facts.duration;
    // Never negative: a task without an end that started at 905 ms in a run timed at 900 ms would
    // otherwise last -5 ms.
    const std::chrono::nanoseconds duration = std::max(std::chrono::nanoseconds(0), end - start);
    // A task without a worker falls onto lane 0, the run's own.
    const std::uint64_t lane = task.worker.value_or(0);
    // `failed` here is about the task and not the run: a tolerated failure (Warned) is marked too,
    // although it need not change the exit status.
    TraceSpan span{.name = task.name,
                   .category = "task",
                   .span_id = task.span_id,
                   .parent_id = facts.run_span_id,
                   .start = start,
                   .duration = duration,
                   .lane = lane,
                   .attributes = {},
                   .failed = task.status == TaskStatus::Failed ||
                             task.status == TaskStatus::Warned ||
                             task.status == TaskStatus::Cancelled};
    span.attributes.push_back({"status", std::string(task_status_name(task.status))});
    if (task.reason) {
      span.attributes.push_back({"reason", *task.reason});
    }
    if (task.cache_key) {
      span.attributes.push_back({"cache_key", *task.cache_key});
    }
    span.attributes.push_back({"cache_hit", std::string(cache_hit(task.status))});
    if (task.exit_code) {
      span.attributes.push_back({"exit_code", std::int64_t{*task.exit_code}});
    }
    span.attributes.push_back({"worker", static_cast<std::int64_t>(lane)});
    // Written for every started task, true or false, unlike the reason, cache key and exit code,
    // which appear when the outcome has them. format_chrome_trace looks this attribute up by its
    // key, so the two must be renamed together.
    span.attributes.push_back({"critical_path", std::find(critical.begin(), critical.end(),
                                                          task.name) != critical.end()});
    trace.spans.push_back(std::move(span));
    // Taken from the floored duration and not from `end`, which may lie before `start`; std::clamp
    // needs its lower bound not to exceed its upper one.
    const std::chrono::nanoseconds task_end = start + duration;
    for (const TaskPhase& phase : task.phases) {
      // Inside the task, so that a viewer nests it there.
      const std::chrono::nanoseconds from =
          std::clamp(since(facts.clock_start, phase.start), start, task_end);
      // Bounded below by `from`, so a step's duration cannot be negative. In a task from 1.5 to
      // 401.5 ms, a step from 1 to 3 ms becomes 1.5 to 3 ms, and one from 400 to 405 ms ends at
      // 401.5 ms.
      const std::chrono::nanoseconds to =
          std::clamp(since(facts.clock_start, phase.end), from, task_end);
      // Calling an empty std::function throws, so without a generator the steps get an empty id
      // instead.
      trace.spans.push_back(TraceSpan{.name = phase.name,
                                      .category = "cache",
                                      .span_id = facts.new_span_id ? facts.new_span_id() : "",
                                      .parent_id = task.span_id,
                                      .start = from,
                                      .duration = to - from,
                                      .lane = lane,
                                      .attributes = {},
                                      .failed = false});
    }
  }
  return trace;
}

std::string format_chrome_trace(const RunTrace& trace) {
  JsonWriter json;
  json.begin_object().key("traceEvents").begin_array();
  // The highest lane in use. Lanes below it are named even when they hold no span: with work on
  // lane 2 alone, "run", "worker 1" and "worker 2" are all written.
  std::uint64_t lanes = 0;
  for (const TraceSpan& span : trace.spans) {
    lanes = std::max(lanes, span.lane);
  }
  // Phase "M" marks metadata: these events name the process and its lanes and take no time. All
  // events share pid 1, so a viewer groups the lanes under one process.
  json.begin_object()
      .key("name")
      .string("process_name")
      .key("ph")
      .string("M")
      .key("pid")
      .integer(1)
      .key("tid")
      .integer(0)
      .key("args")
      .begin_object()
      .key("name")
      .string("vortan")
      .end_object()
      .end_object();
  for (std::uint64_t lane = 0; lane <= lanes; ++lane) {
    json.begin_object()
        .key("name")
        .string("thread_name")
        .key("ph")
        .string("M")
        .key("pid")
        .integer(1)
        .key("tid")
        .integer(static_cast<std::int64_t>(lane))
        .key("args")
        .begin_object()
        .key("name")
        .string(lane == 0 ? std::string("run") : "worker " + std::to_string(lane))
        .end_object()
        .end_object();
  }
  for (const TraceSpan& span : trace.spans) {
    // Stays false for the run and for cache steps, which do not carry the attribute.
    bool critical = false;
    for (const TraceAttribute& attribute : span.attributes) {
      if (attribute.key == "critical_path" && std::get_if<bool>(&attribute.value) != nullptr) {
        critical = std::get<bool>(attribute.value);
      }
    }
    // Whole microseconds of each end, so that a step inside its task stays
    // inside it after rounding.
    const std::int64_t begin = micros(span.start);
    // A span that starts at 1.6 µs and lasts 1.6 µs gives 1 and 3, so a `dur` of 2; cutting the
    // duration by itself would give 1 and end the event at 2.
    const std::int64_t end = micros(span.start + span.duration);
    json.begin_object()
        .key("name")
        .string(span.name)
        .key("cat")
        .string(critical ? span.category + ",critical" : span.category)
        .key("ph")
        .string("X")
        .key("ts")
        .integer(begin)
        .key("dur")
        .integer(end - begin)
        .key("pid")
        .integer(1)
        .key("tid")
        .integer(static_cast<std::int64_t>(span.lane))
        .key("args")
        .begin_object();
    for (const TraceAttribute& attribute : span.attributes) {
      json.key(attribute.key);
      write_value(json, attribute.value);
    }
    json.end_object().end_object();
  }
  // The start time goes out as text because nanoseconds since 1970 exceed 2^53, beyond which a
  // reader that holds numbers as doubles loses digits.
  json.end_array()
      .key("displayTimeUnit")
      .string("ms")
      .key("otherData")
      .begin_object()
      .key("trace_id")
      .string(trace.context.trace_id)
      .key("start_unix_ns")
      .string(std::to_string(trace.start_unix_ns))
      .end_object()
      .end_object();
  return json.text();
}

// Builds a single resource holding a single scope, which holds all the spans as a flat list;
// nesting is expressed by parent ids alone.
std::string format_otlp_json(const RunTrace& trace, std::string_view service_name) {
  JsonWriter json(JsonWriter::Layout::compact);
  // Appends to `json` where it stands, so it must be called while an attributes array is open.
  auto string_attribute = [&](std::string_view key, std::string_view value) {
    json.begin_object()
        .key("key")
        .string(key)
        .key("value")
        .begin_object()
        .key("stringValue")
        .string(value)
        .end_object()
        .end_object();
  };
  json.begin_object()
      .key("resourceSpans")
      .begin_array()
      .begin_object()
      .key("resource")
      .begin_object()
      .key("attributes")
      .begin_array();
  string_attribute("service.name", service_name);
  json.end_array()
      .end_object()
      .key("scopeSpans")
      .begin_array()
      .begin_object()
      .key("scope")
      .begin_object()
      .key("name")
      .string("vortan")
      .key("version")
      .string(VORTAN_VERSION)
      .end_object()
      .key("spans")
      .begin_array();
  for (const TraceSpan& span : trace.spans) {
    // Offsets become absolute here: a start of 1700000000 s plus 1.5 ms gives 1700000000001500000.
    const std::int64_t start = trace.start_unix_ns + span.start.count();
    const std::int64_t end = start + span.duration.count();
    json.begin_object()
        .key("traceId")
        .string(trace.context.trace_id)
        .key("spanId")
        .string(span.span_id);
    // The key is left out for a span without a parent, which makes it the root of its trace.
    if (!span.parent_id.empty()) {
      json.key("parentSpanId").string(span.parent_id);
    }
    // The caller's state goes on the run's span, the one that continues the caller's trace; tasks
    // and steps leave it out.
    if (!trace.context.state.empty() && span.category == "run") {
      json.key("traceState").string(trace.context.state);
    }
    // Kind 1 is internal; 64-bit times are written as strings.
    json.key("name")
        .string(span.name)
        .key("kind")
        .integer(1)
        .key("startTimeUnixNano")
        .string(std::to_string(start))
        .key("endTimeUnixNano")
        .string(std::to_string(end))
        .key("attributes")
        .begin_array();
    for (const TraceAttribute& attribute : span.attributes) {
      json.begin_object().key("key").string("vortan." + attribute.key).key("value").begin_object();
      if (const auto* text = std::get_if<std::string>(&attribute.value)) {
        json.key("stringValue").string(*text);
      } else if (const auto* number = std::get_if<std::int64_t>(&attribute.value)) {
        // Attribute numbers are 64-bit too, so an exit status of 130 is written as "130" in
        // quotes.
        json.key("intValue").string(std::to_string(*number));
      } else {
        json.key("boolValue").boolean(std::get<bool>(attribute.value));
      }
      json.end_object().end_object();
    }
    // Status 1 is ok, 2 an error.
    json.end_array()
        .key("status")
        .begin_object()
        .key("code")
        .integer(span.failed ? 2 : 1)
        .end_object()
        .end_object();
  }
  // Closes, from the inside out, the spans, the scope, its array, the resource, its array and the
  // root object.
  json.end_array().end_object().end_array().end_object().end_array().end_object();
  return json.text();
}

}  // namespace vortan
