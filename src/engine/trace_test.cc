/*
 * Checks traceparent parsing on a table of values, then both trace formats on one hand-made run.
 * two_lanes_and_a_dependent supplies that run with fixed clocks and ids, so times and ids can be
 * compared exactly. Both format tests send it through build_run_trace and a formatter, parse the
 * JSON back and look events or spans up by name. Changing a number in the fixture therefore
 * changes what both tests expect.
 */
#include "engine/trace.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepted values also go out through format_traceparent and back. That writes version 00, so the
// "01" case returns without its extra field, and the comparison covers the flags.
TEST(TraceParent, ReadsOnlyWellFormedValues) {
  const std::string id = "0af7651916cd43dd8448eb211c80319c";
  const std::string parent = "b7ad6b7169203331";
  struct Case {
    std::string text;
    bool valid;
  };
  // The first two differ in their flags alone, and both flag values are valid. Most of the refused
  // values break one rule each, so a failure points at the check that changed.
  const Case cases[] = {
      {"00-" + id + "-" + parent + "-01", true},
      {"00-" + id + "-" + parent + "-00", true},
      // A later version may add fields after a dash; version 00 may not.
      {"01-" + id + "-" + parent + "-01-extra", true},
      {"00-" + id + "-" + parent + "-01-extra", false},
      {"01-" + id + "-" + parent + "-01extra", false},
      {"ff-" + id + "-" + parent + "-01", false},
      {"00-" + std::string(32, '0') + "-" + parent + "-01", false},
      {"00-" + id + "-" + std::string(16, '0') + "-01", false},
      {"00-0AF7651916CD43DD8448EB211C80319C-" + parent + "-01", false},
      {"00-" + id + "-" + parent, false},
      {"00_" + id + "_" + parent + "_01", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_traceparent(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->trace_id, id);
      EXPECT_EQ(parsed->parent_id, parent);
      EXPECT_EQ(
          parse_traceparent(format_traceparent(parsed->trace_id, parsed->parent_id, parsed->flags))
              ->flags,
          parsed->flags);
    }
  }
  // The length is passed because the bytes begin with a NUL, at which a plain C string would end.
  // 0xff covers a byte that is negative where char is signed.
  EXPECT_EQ(hex_id(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

// Two tasks side by side and one after them; the first has cache steps,
// one of which began before its task (a clock read a moment early) and is
// kept inside it; the last was cut off by an interrupt.
TraceFacts two_lanes_and_a_dependent() {
  // The steady clock's origin has nothing to do with the wall-clock start below, so mixing up the
  // two would show in the expected times.
  const Clock::time_point t0{std::chrono::seconds(1000)};
  TraceFacts facts;
  facts.context = TraceContext{.trace_id = std::string(32, 'a'),
                               .parent_id = std::string(16, 'b'),
                               .flags = "01",
                               .state = "k=v"};
  facts.run_span_id = std::string(16, 'c');
  facts.start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  facts.clock_start = t0;
  facts.duration = 900ms;
  facts.exit_status = 130;
  facts.interrupted = true;
  TaskOutcome lint{.name = "lint", .status = TaskStatus::Ok, .duration = 400ms};
  // Starts half a millisecond after its first step does and ends 3.5 ms before its second step
  // ends, so both ends of the clamping are exercised.
  lint.started = t0 + 1500us;
  lint.ended = t0 + 401500us;
  lint.worker = 1;
  lint.span_id = std::string(16, '1');
  lint.reason = "no record yet";
  lint.cache_key = std::string(64, 'f');
  lint.phases = {TaskPhase{"fingerprint", t0 + 1ms, t0 + 3ms},
                 TaskPhase{"upload", t0 + 400ms, t0 + 405ms}};
  TaskOutcome unit{.name = "unit", .status = TaskStatus::Restored, .duration = 300ms};
  // Overlaps lint in time, hence the second worker.
  unit.started = t0 + 1ms;
  unit.ended = t0 + 301ms;
  unit.worker = 2;
  unit.span_id = std::string(16, '2');
  TaskOutcome deploy{.name = "deploy", .status = TaskStatus::Cancelled};
  // No `ended` is set, so the span is expected to run from 402 ms to the run's end at 900 ms,
  // which is 498 ms.
  deploy.started = t0 + 402ms;
  deploy.worker = 1;
  deploy.span_id = std::string(16, '3');
  // Has no start time, so neither format may show it.
  TaskOutcome never{.name = "never", .status = TaskStatus::NotRun};
  facts.tasks = {lint, unit, deploy, never};
  facts.critical_path = Chain{.names = {"lint", "deploy"}, .length = 800ms};
  // The count lives inside the lambda, so every call of the fixture starts again at 0. Fifteen
  // letters and one digit make a 16-digit id for up to ten steps; the run has two.
  int next = 0;
  facts.new_span_id = [next]() mutable { return std::string(15, 'e') + std::to_string(next++); };
  return facts;
}

// Matches complete ("X") events and skips the metadata ones, which have names too. The pointer
// leads into `trace`, so the parsed document must outlive it. A missing event is recorded as a
// failure and gives null, which the caller has to test before using it.
const JsonValue* event(const JsonValue& trace, const std::string& name) {
  for (const JsonValue& item : trace.find("traceEvents")->items) {
    if (item.find("name")->text == name && item.find("ph")->text == "X") {
      return &item;
    }
  }
  ADD_FAILURE() << "no event " << name;
  return nullptr;
}

// Reads the number from its JSON text. The key must be present, since the result of the lookup is
// dereferenced unchecked.
long number(const JsonValue& value, const char* key) { return std::stol(value.find(key)->text); }

TEST(ChromeTrace, TasksOnTheirLanesWithStepsInsideAndTheCriticalPathMarked) {
  auto parsed = parse_json(format_chrome_trace(build_run_trace(two_lanes_and_a_dependent())));
  ASSERT_TRUE(parsed.has_value());
  const JsonValue* lint = event(*parsed, "lint");
  const JsonValue* unit = event(*parsed, "unit");
  const JsonValue* deploy = event(*parsed, "deploy");
  const JsonValue* fingerprint = event(*parsed, "fingerprint");
  const JsonValue* upload = event(*parsed, "upload");
  // Stops the test here if an event is missing, before the null pointer would be used.
  ASSERT_TRUE(lint && unit && deploy && fingerprint && upload);
  // In microseconds: lint runs from 1.5 to 401.5 ms, so it starts at 1500 and lasts 400000.
  EXPECT_EQ(number(*lint, "ts"), 1500);
  EXPECT_EQ(number(*lint, "dur"), 400000);
  EXPECT_EQ(number(*lint, "tid"), 1);
  EXPECT_EQ(number(*unit, "tid"), 2);
  EXPECT_EQ(lint->find("cat")->text, "task,critical");
  EXPECT_EQ(unit->find("cat")->text, "task");
  // The value follows from the status: Restored means the remote cache, while lint's Ok means that
  // no cache served it.
  EXPECT_EQ(unit->find("args")->find("cache_hit")->text, "remote");
  EXPECT_EQ(lint->find("args")->find("cache_hit")->text, "none");
  EXPECT_EQ(lint->find("args")->find("reason")->text, "no record yet");
  EXPECT_EQ(lint->find("args")->find("cache_key")->text, std::string(64, 'f'));
  // Each step lies within its task on the task's lane.
  for (const JsonValue* step : {fingerprint, upload}) {
    EXPECT_EQ(number(*step, "tid"), 1);
    EXPECT_GE(number(*step, "ts"), number(*lint, "ts"));
    EXPECT_LE(number(*step, "ts") + number(*step, "dur"),
              number(*lint, "ts") + number(*lint, "dur"));
    EXPECT_EQ(step->find("cat")->text, "cache");
  }
  // The step ran from 1 to 3 ms, but its first half millisecond lies before lint and is cut off.
  EXPECT_EQ(number(*fingerprint, "dur"), 1500);
  // Cut off: it lasts until the run's end.
  EXPECT_EQ(number(*deploy, "ts") + number(*deploy, "dur"), 900000);
  EXPECT_EQ(deploy->find("args")->find("status")->text, "cancelled");
  // A task that never started has no event.
  for (const JsonValue& item : parsed->find("traceEvents")->items) {
    EXPECT_NE(item.find("name")->text, "never");
  }
}

TEST(OtlpTrace, SpansNestUnderTheParentWithUnixTimesAndStatuses) {
  auto parsed =
      parse_json(format_otlp_json(build_run_trace(two_lanes_and_a_dependent()), "ci-service"));
  ASSERT_TRUE(parsed.has_value());
  const JsonValue& resource = parsed->find("resourceSpans")->items.at(0);
  EXPECT_EQ(resource.find("resource")
                ->find("attributes")
                ->items.at(0)
                .find("value")
                ->find("stringValue")
                ->text,
            "ci-service");
  const auto& spans = resource.find("scopeSpans")->items.at(0).find("spans")->items;
  ASSERT_EQ(spans.size(), 6u);  // the run, three tasks, two steps
  // The pointers lead into `parsed`, which lives to the end of the test. The names in the fixture
  // are distinct; a repeated one would replace the earlier span.
  std::map<std::string, const JsonValue*> by_name;
  for (const JsonValue& span : spans) {
    EXPECT_EQ(span.find("traceId")->text, std::string(32, 'a'));
    by_name[span.find("name")->text] = &span;
  }
  const JsonValue& run = *by_name.at("vortan run");
  // The ids give the chain: the run points to the caller's "b" span, lint to the run's "c" span,
  // and fingerprint to lint's "1" span.
  EXPECT_EQ(run.find("parentSpanId")->text, std::string(16, 'b'));
  EXPECT_EQ(run.find("traceState")->text, "k=v");
  // The fixture's exit status of 130 is not 0, which marks the run's span as failed.
  EXPECT_EQ(run.find("status")->find("code")->text, "2");
  EXPECT_EQ(run.find("startTimeUnixNano")->text, "1700000000000000000");
  // The start plus the run's 900 ms.
  EXPECT_EQ(run.find("endTimeUnixNano")->text, "1700000000900000000");
  const JsonValue& lint = *by_name.at("lint");
  EXPECT_EQ(lint.find("spanId")->text, std::string(16, '1'));
  EXPECT_EQ(lint.find("parentSpanId")->text, std::string(16, 'c'));
  EXPECT_EQ(lint.find("status")->find("code")->text, "1");
  EXPECT_EQ(lint.find("startTimeUnixNano")->text, "1700000000001500000");
  EXPECT_EQ(by_name.at("fingerprint")->find("parentSpanId")->text, std::string(16, '1'));
  // A cancelled task counts as an error even though it has no exit code.
  EXPECT_EQ(by_name.at("deploy")->find("status")->find("code")->text, "2");
  // Searched by key because the position depends on which optional attributes the task has; lint
  // has a reason and a cache key but no exit code.
  bool critical = false;
  for (const JsonValue& attribute : lint.find("attributes")->items) {
    if (attribute.find("key")->text == "vortan.critical_path") {
      critical = attribute.find("value")->find("boolValue")->boolean;
    }
  }
  EXPECT_TRUE(critical);
}

}  // namespace
}  // namespace vortan
