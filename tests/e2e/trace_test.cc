// A run as a timeline: the trace-event file (--trace), the start offsets and
// workers in the report, the trace context every task gets (TRACEPARENT),
// and the spans sent to an OpenTelemetry collector on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/background_process.h"
#include "testing/loopback_http_server.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "util/json.h"
#include "util/text.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunOutput;
using testing::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// The trace variables of whoever runs the tests stay out of the runs.
Env clean(Env env) {
  for (const char* name : {"TRACEPARENT", "TRACESTATE", "OTEL_EXPORTER_OTLP_ENDPOINT",
                           "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS",
                           "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_PROTOCOL",
                           "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_SDK_DISABLED",
                           "OTEL_SERVICE_NAME", "GITHUB_ACTIONS", "GITHUB_STEP_SUMMARY"}) {
    // emplace leaves an existing key alone, so a value the test passed in wins over this blanket
    // entry. With TRACEPARENT in `env` it stays as given, while a name the test did not mention
    // gets an entry without a value.
    env.emplace(name, std::nullopt);
  }
  return env;
}

// Waits for the program to end and returns its output and status. The project directory is the
// working directory, so relative paths such as "t.json" in `args` can be read back through `dir`.
RunOutput vortan(const TempDir& dir, const std::vector<std::string>& args, Env env = {}) {
  testing::RunOptions options;
  options.cwd = dir.path();
  options.env = clean(std::move(env));
  return testing::run_vortan(args, options);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a Python check on the document at `path`; it prints "ok" or fails.
RunOutput python_check(const std::string& script, const fs::path& path) {
  // With `-c`, Python puts the first argument after the script in sys.argv[1], which is where the
  // script looks for the document.
  return testing::run_program("/usr/bin/python3", {"-c", script, path.string()}, {});
}

// A parse failure is recorded with EXPECT, not ASSERT, because gtest's fatal assertions need a
// function that returns void. The caller then gets an empty value and the test is already marked
// as failed.
JsonValue read_json(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue{};
}

// The result points into `report`, so the report must outlive it. Callers keep the report in a
// local variable or use the result within the same expression.
const JsonValue& task_in(const JsonValue& report, const std::string& name) {
  // Static, because the function returns a reference and a local value would be gone by the time
  // the caller read it.
  static const JsonValue k_none;
  for (const JsonValue& task : report.find("tasks")->items) {
    if (task.find("name")->text == name) {
      return task;
    }
  }
  ADD_FAILURE() << "no task " << name;
  return k_none;
}

// Two tasks that each wait until the other has started, so that they
// overlap on two workers whatever the machine's load, and one after both.
// `lint` has inputs, so its fingerprinting shows inside it.
const std::string k_side_by_side =
    "[tasks.lint]\n"
    "cmd = \"touch lint.on; i=0; while [ ! -e unit.on ] && [ $i -lt 2000 ]; do sleep 0.01; "
    "i=$((i+1)); done\"\n"
    "inputs = [\"src/\"]\n"
    "[tasks.unit]\n"
    "cmd = \"touch unit.on; i=0; while [ ! -e lint.on ] && [ $i -lt 2000 ]; do sleep 0.01; "
    "i=$((i+1)); done; sleep 0.05\"\n"
    "[tasks.ship]\n"
    "cmd = \"echo shipped\"\n"
    "depends_on = [\"lint\", \"unit\"]\n";

// Spans are keyed by name and times compared as ts to ts + dur. Two spans overlap when each starts
// before the other ends: 0 to 50 and 10 to 90 do, 0 to 50 and 60 to 90 do not. The lanes are
// compared as a set because either task may get either worker. Since each cache step must lie on
// lint's lane and within lint's time, a step recorded for a task without inputs fails too. The
// critical path must hold ship and exactly one other span.
const char* k_check_timeline = R"(
import json, sys
trace = json.load(open(sys.argv[1]))
events = trace["traceEvents"]
spans = {e["name"]: e for e in events if e["ph"] == "X"}
lint, unit, ship = spans["lint"], spans["unit"], spans["ship"]
for e in events:
    assert isinstance(e["ts"] if e["ph"] == "X" else 0, int)
assert {lint["tid"], unit["tid"]} == {1, 2}, (lint["tid"], unit["tid"])
end = lambda e: e["ts"] + e["dur"]
assert lint["ts"] < end(unit) and unit["ts"] < end(lint), "no overlap"
assert ship["ts"] >= max(end(lint), end(unit)), "the dependent started early"
assert ship["tid"] in (1, 2)
steps = [e for e in events if e.get("cat") == "cache"]
assert any(s["name"] == "fingerprint" for s in steps), steps
for s in steps:
    assert s["tid"] == lint["tid"] and lint["ts"] <= s["ts"] and end(s) <= end(lint), s
critical = [e["name"] for e in spans.values() if "critical" in e["cat"].split(",")]
assert "ship" in critical and len(critical) == 2, critical
for name in ("lint", "unit", "ship"):
    args = spans[name]["args"]
    assert args["status"] == "ok" and args["cache_hit"] == "none" and "reason" in args, args
assert len(spans["lint"]["args"]["cache_key"]) == 64
lanes = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
assert lanes[1] == "worker 1" and lanes[2] == "worker 2", lanes
print("ok")
)";

TEST(TraceE2e, TwoParallelTasksOnTwoLanesAndTheDependentAfterBoth) {
  TempDir dir({{"vortan.toml", k_side_by_side}, {"src/app.py", "app\n"}});
  auto run = vortan(
      dir, {"run", "ship", "-w", "2", "--trace", "out/trace.json", "--report", "report.json"});
  // The trace's directory is the user's to make.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The first run has no out/ directory to write into. It must warn about the trace and still exit
  // with 0, because the tasks themselves succeeded.
  EXPECT_TRUE(contains(run.err, "The run's trace cannot be written")) << run.err;
  fs::create_directory(dir / "out");
  // The first run succeeded and lint has inputs, so lint could now come from the cache. `--force`
  // makes it run again, which the script relies on when it expects cache_hit to be "none" for the
  // three tasks.
  run = vortan(dir, {"run", "ship", "-w", "2", "--force", "--trace", "out/trace.json", "--report",
                     "report.json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  RunOutput checked = python_check(k_check_timeline, dir / "out/trace.json");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << dir.read("out/trace.json");
  // The script prints this as its last step, so the exact output shows that it got past its
  // assertions.
  EXPECT_EQ(checked.out, "ok\n");

  // The report gives the same story in milliseconds.
  JsonValue report = read_json(dir.read("report.json"));
  const JsonValue& lint = task_in(report, "lint");
  const JsonValue& unit = task_in(report, "unit");
  const JsonValue& ship = task_in(report, "ship");
  EXPECT_NE(lint.find("worker")->text, unit.find("worker")->text);
  for (const JsonValue* task : {&lint, &unit, &ship}) {
    const std::string worker = task->find("worker")->text;
    EXPECT_TRUE(worker == "1" || worker == "2") << worker;
  }
  // Numbers in the parsed JSON are read through their text, hence the conversions here and in the
  // tests below.
  const long unit_end =
      std::stol(unit.find("start_ms")->text) + std::stol(unit.find("duration_ms")->text);
  // Start and duration are whole milliseconds, so their sum can lie past the real end. If a start
  // of 10.6 and a duration of 50.6 are rounded to 11 and 51, they add up to 62, while a dependent
  // starting at 61.3 reports 61. The extra millisecond allows for that.
  EXPECT_GE(std::stol(ship.find("start_ms")->text) + 1, unit_end);
}

// A failed run and an interrupted one still leave their trace.
TEST(TraceE2e, WrittenAfterAFailureAndAnInterrupt) {
  TempDir failing({{"vortan.toml", "[tasks.bad]\ncmd = \"exit 3\"\n"}, {"README.md", ""}});
  auto run = vortan(failing, {"run", "bad", "--trace", "t.json"});
  // The program passes on the exit code of the failed task, here the 3 from its command.
  EXPECT_EQ(run.status, 3);
  JsonValue trace = read_json(failing.read("t.json"));
  // Starts as false so that a trace with no event for the task fails the test just as a wrong
  // status does.
  bool failed = false;
  for (const JsonValue& event : trace.find("traceEvents")->items) {
    if (event.find("name")->text == "bad") {
      failed = event.find("args")->find("status")->text == "failed" &&
               event.find("args")->find("exit_code")->text == "3";
    }
  }
  EXPECT_TRUE(failed) << failing.read("t.json");

  TempDir waiting(
      {{"vortan.toml", "[tasks.wait]\ncmd = \"echo started; sleep 30\"\n"}, {"README.md", ""}});
  testing::RunOptions options;
  options.cwd = waiting.path();
  // This run does not go through the helper above, which returns only after the program has ended,
  // so it has to clear the trace variables itself.
  options.env = clean({});
  testing::BackgroundProcess background(testing::vortan_binary(),
                                        {"run", "wait", "--trace", "t.json"}, options);
  // The signal must wait for this output. Sent earlier, it could arrive before the task began, and
  // the trace would have no cancelled task to show.
  ASSERT_TRUE(background.wait_for_out("started", 10s)) << background.out() << background.err();
  background.send_signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT. The limit of 20 seconds is shorter than the task's
  // sleep of 30, so a run that ignored the signal cannot pass by simply finishing.
  ASSERT_EQ(background.wait_exit(20s), 130);
  trace = read_json(waiting.read("t.json"));
  bool cancelled = false;
  bool interrupted = false;
  for (const JsonValue& event : trace.find("traceEvents")->items) {
    const std::string& name = event.find("name")->text;
    if (name == "wait") {
      // A cancelled task keeps the time it spent running, so its duration must be above zero.
      cancelled = event.find("args")->find("status")->text == "cancelled" &&
                  std::stol(event.find("dur")->text) > 0;
    } else if (name == "vortan run") {
      interrupted = event.find("args")->find("interrupted")->boolean;
    }
  }
  EXPECT_TRUE(cancelled && interrupted) << waiting.read("t.json");
}

// The cache's steps with a shared cache: the writer's upload, then, in a
// checkout without the local cache, the lookup and the download of the
// restored task, each inside its task.
TEST(TraceE2e, SharedCacheStepsNestInsideTheirTask) {
  testing::LoopbackHttpServer server;
  ASSERT_NE(server.port(), 0);
  TempDir dir({{"vortan.toml",
                "[tasks.build]\n"
                "cmd = \"mkdir -p dist && echo data > dist/out.txt\"\n"
                "inputs = [\"src/\"]\n"
                "outputs = [\"dist/\"]\n"},
               {"src/a.py", "a\n"}});
  const Env env = {{"VORTAN_REMOTE_CACHE", server.url()},
                   {"VORTAN_REMOTE_CACHE_MODE", "read-write"}};
  // The steps of task `name` in the trace at `file`, each checked to lie
  // inside the task on its lane, and the task's cache_hit.
  auto steps_of = [&](const std::string& file, const std::string& name) {
    JsonValue trace = read_json(dir.read(file));
    // Points into `trace`, which lives until the lambda returns. What the caller gets is copied
    // out of it.
    const JsonValue* task = nullptr;
    for (const JsonValue& event : trace.find("traceEvents")->items) {
      if (event.find("name")->text == name && event.find("ph")->text == "X") {
        task = &event;
      }
    }
    std::vector<std::string> steps;
    if (task == nullptr) {
      ADD_FAILURE() << "no task " << name;
      // The return type is deduced, so this early return has to build the same pair type as the
      // one at the end.
      return std::make_pair(steps, std::string());
    }
    const long begin = std::stol(task->find("ts")->text);
    const long end = begin + std::stol(task->find("dur")->text);
    for (const JsonValue& event : trace.find("traceEvents")->items) {
      // Not every event has a category, so a missing one is skipped before its text is read.
      const JsonValue* category = event.find("cat");
      if (category == nullptr || category->text != "cache") {
        continue;
      }
      steps.push_back(event.find("name")->text);
      EXPECT_EQ(event.find("tid")->text, task->find("tid")->text);
      EXPECT_GE(std::stol(event.find("ts")->text), begin);
      // Both bounds are inclusive: a step may begin at the very start of its task and end together
      // with it.
      EXPECT_LE(std::stol(event.find("ts")->text) + std::stol(event.find("dur")->text), end);
    }
    return std::make_pair(steps, task->find("args")->find("cache_hit")->text);
  };
  auto run = vortan(dir, {"run", "build", "--trace", "t1.json"}, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto [written, written_hit] = steps_of("t1.json", "build");
  // The order matters: the lookup finds nothing in the fresh server, so the command runs and its
  // result is uploaded afterwards. That is why cache_hit is "none" despite the lookup.
  EXPECT_EQ(written, (std::vector<std::string>{"fingerprint", "remote lookup", "upload"}));
  EXPECT_EQ(written_hit, "none");

  // Without the local cache the second run has to ask the server.
  fs::remove_all(dir / ".vortan");
  // The output goes too, so that the file read at the end of the test can only have been put back
  // by this second run.
  fs::remove_all(dir / "dist");
  run = vortan(dir, {"run", "build", "--trace", "t2.json"}, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto [restored, restored_hit] = steps_of("t2.json", "build");
  EXPECT_EQ(restored, (std::vector<std::string>{"fingerprint", "remote lookup", "download"}));
  EXPECT_EQ(restored_hit, "remote");
  EXPECT_EQ(dir.read("dist/out.txt"), "data\n");
}

struct TraceParent {
  std::string trace_id;
  std::string span_id;
  std::string flags;
};

// Accepts a whole line of version 00 with lowercase hex fields of 32, 16 and 2 digits. An unset
// variable, which echo writes as a blank line, gives nullopt, as does a malformed value.
std::optional<TraceParent> read_traceparent(const std::string& text) {
  static const std::regex k_form("00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})");
  std::smatch match;
  // The match refers to positions in this string, so it needs a named variable that lives until
  // the fields are copied into the result. Trimming removes the newline that echo adds, which the
  // pattern would reject.
  const std::string line(trim(text));
  if (!std::regex_match(line, match, k_form)) {
    return std::nullopt;
  }
  return TraceParent{match[1], match[2], match[3]};
}

// Each task gets a span of its own in the run's trace; a valid parent's
// trace is kept and its TRACESTATE passed on, an invalid one is ignored.
// The context never costs a task its cache.
TEST(TraceE2e, EveryTaskGetsItsOwnTraceParent) {
  const std::string parent_trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string parent_span = "b7ad6b7169203331";
  // `keeps_parent` tells whether the tasks must stay in the trace named by `env`, and `state` is
  // what the task must see in TRACESTATE.
  struct Case {
    const char* name;
    Env env;
    bool keeps_parent;
    std::string state;
  };
  // The invalid parent has the right shape, but a trace id made up of zeros is not allowed by the
  // trace context standard. Its TRACESTATE must be dropped along with it, hence the empty `state`.
  const Case cases[] = {
      {"no parent", {}, false, ""},
      {"a parent with state",
       {{"TRACEPARENT", "00-" + parent_trace + "-" + parent_span + "-00"},
        {"TRACESTATE", "vendor=opaque"}},
       true,
       "vendor=opaque"},
      {"an invalid parent",
       {{"TRACEPARENT", "00-" + std::string(32, '0') + "-" + parent_span + "-01"},
        {"TRACESTATE", "vendor=opaque"}},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case, so the first run starts without a cache and the later "cached"
    // status can only come from that run.
    TempDir dir({{"vortan.toml",
                  "[tasks.x]\n"
                  "cmd = \"echo $TRACEPARENT > x.tp; echo \\\"$TRACESTATE\\\" > x.ts\"\n"
                  "inputs = [\"src/\"]\n"
                  "[tasks.y]\n"
                  "cmd = \"echo $TRACEPARENT > y.tp\"\n"
                  "depends_on = [\"x\"]\n"},
                 {"src/a.py", "a\n"}});
    auto run = vortan(dir, {"run", "y"}, c.env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto x = read_traceparent(dir.read("x.tp"));
    auto y = read_traceparent(dir.read("y.tp"));
    ASSERT_TRUE(x && y) << dir.read("x.tp") << dir.read("y.tp");
    EXPECT_EQ(x->trace_id, y->trace_id);
    EXPECT_NE(x->span_id, y->span_id);
    // The task must not reuse the span it was started under; it gets a new one within the same
    // trace.
    EXPECT_NE(x->span_id, parent_span);
    EXPECT_EQ(x->trace_id == parent_trace, c.keeps_parent);
    // The parent in the second case is not sampled and its flags reach the task unchanged. A run
    // that starts its own trace marks it as sampled.
    EXPECT_EQ(x->flags, c.keeps_parent ? "00" : "01");
    EXPECT_EQ(std::string(trim(dir.read("x.ts"))), c.state);
    // A second run has a new context and still hits the cache.
    run = vortan(dir, {"run", "y", "--report", "r.json"}, c.env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(task_in(read_json(dir.read("r.json")), "x").find("status")->text, "cached");
    // Read from y because x was restored and did not run its command again. y has no inputs and
    // runs each time, so its file holds the context of the second run.
    auto again = read_traceparent(dir.read("y.tp"));
    ASSERT_TRUE(again);
    EXPECT_NE(again->span_id, y->span_id);
    // Under a valid parent both runs share the parent's trace id. Without one each run begins a
    // trace of its own, so the ids must differ.
    EXPECT_EQ(again->trace_id == y->trace_id, c.keeps_parent);
  }

  // A task that sets the variable itself keeps its value.
  TempDir own({{"vortan.toml",
                "[tasks.x]\ncmd = \"echo $TRACEPARENT > x.tp\"\nenv = {TRACEPARENT = \"mine\"}\n"},
               {"README.md", ""}});
  auto run = vortan(own, {"run", "x"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Compared as plain text, since "mine" is not a valid context and read_traceparent would reject
  // it.
  EXPECT_EQ(own.read("x.tp"), "mine\n");
}

// Looks in the first scope of the first resource; `at(0)` throws if either list is empty. The
// result points into `request` and becomes stale when that value is replaced. nullptr means that
// no span has the name.
const JsonValue* span_named(const JsonValue& request, const std::string& name) {
  for (const JsonValue& span : request.find("resourceSpans")
                                   ->items.at(0)
                                   .find("scopeSpans")
                                   ->items.at(0)
                                   .find("spans")
                                   ->items) {
    if (span.find("name")->text == name) {
      return &span;
    }
  }
  return nullptr;
}

// The collector receives every span once, at the end, with the user's
// headers; the headers show nowhere and the task's span is the one its
// TRACEPARENT named.
TEST(TraceE2e, ALoopbackCollectorReceivesTheSpans) {
  testing::LoopbackHttpServer collector;
  ASSERT_NE(collector.port(), 0);
  TempDir dir({{"vortan.toml",
                "[tasks.test]\n"
                "cmd = \"echo ${OTEL_EXPORTER_OTLP_HEADERS} > /dev/null; echo $TRACEPARENT > "
                "tp; echo done\"\n"
                "inputs = [\"src/\"]\n"},
               {"src/a.py", "a\n"}});
  // The header value is percent-encoded, as this variable requires: `Bearer%20s3cret-hdr` must
  // reach the collector as `Bearer s3cret-hdr`.
  const Env env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url()},
                   {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
                   {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20s3cret-hdr"}};
  auto run = vortan(dir, {"run", "test", "--report", "r.json", "--trace", "t.json"}, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(contains(run.err, "⚠")) << run.err;
  // One request carries the whole run, however many spans it has. This is an ASSERT because the
  // next lines index the first request.
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_TRUE(contains(collector.requests()[0], "POST /v1/traces"));
  EXPECT_TRUE(contains(collector.requests()[0], "authorization: Bearer s3cret-hdr"));
  for (const char* file : {"r.json", "t.json"}) {
    // The search is for the bare word, so it finds the header in its encoded form as well as its
    // decoded one.
    EXPECT_FALSE(contains(dir.read(file), "s3cret")) << dir.read(file);
  }
  EXPECT_FALSE(contains(run.out + run.err, "s3cret"));

  JsonValue sent = read_json(collector.stored("/v1/traces"));
  const JsonValue* root = span_named(sent, "vortan run");
  const JsonValue* task = span_named(sent, "test");
  ASSERT_TRUE(root && task) << collector.stored("/v1/traces");
  auto seen = read_traceparent(dir.read("tp"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(task->find("traceId")->text, seen->trace_id);
  EXPECT_EQ(task->find("spanId")->text, seen->span_id);
  EXPECT_EQ(task->find("parentSpanId")->text, root->find("spanId")->text);
  // A run without a parent leaves the field out altogether instead of sending an empty one.
  EXPECT_EQ(root->find("parentSpanId"), nullptr);
  EXPECT_NE(span_named(sent, "fingerprint"), nullptr);

  // Under a sampled parent the run's span hangs from it; under one that is
  // not sampled nothing is sent.
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-";
  Env child = env;
  child["TRACEPARENT"] = parent + "00";
  run = vortan(dir, {"run", "test"}, child);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The count still stands at the one request of the first run, so the run under the unsampled
  // parent added none.
  EXPECT_EQ(collector.requests().size(), 1u);
  child["TRACEPARENT"] = parent + "01";
  // Replaces the body kept from the first run, so the spans read below must come from the run that
  // follows.
  collector.store("/v1/traces", "");
  run = vortan(dir, {"run", "test"}, child);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(collector.requests().size(), 2u);
  sent = read_json(collector.stored("/v1/traces"));
  // The earlier pointer referred to the previous contents of `sent`, so the span has to be looked
  // up again.
  root = span_named(sent, "vortan run");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->find("traceId")->text, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(root->find("parentSpanId")->text, "b7ad6b7169203331");
}

// A collector that is down, refuses or never answers, or a protocol vortan
// does not speak, costs one warning and never the run; a project's .env
// cannot name a collector (for vortan, nor for the tasks' own exporters).
TEST(TraceE2e, ADeadCollectorCostsOneWarning) {
  struct Case {
    const char* name;
    testing::LoopbackHttpServer::Mode mode;
    Env env;
    const char* warning;
  };
  testing::LoopbackHttpServer collector;
  ASSERT_NE(collector.port(), 0);
  // The general endpoint is a base address to which the program adds /v1/traces, while the traces
  // endpoint is given with its full path. The "down" case points at another port, so the
  // collector's mode plays no part in it.
  const Case cases[] = {
      {"silent",
       testing::LoopbackHttpServer::Mode::Hang,
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url()}},
       "were not sent to the collector"},
      {"refusing",
       testing::LoopbackHttpServer::Mode::Fail,
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.url() + "/v1/traces"}},
       "answered 500"},
      {"down",
       testing::LoopbackHttpServer::Mode::Store,
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}},
       "were not sent to the collector"},
      {"protobuf",
       testing::LoopbackHttpServer::Mode::Store,
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url()},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
       "will not be sent: the OTLP protocol http/protobuf is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one collector, so the mode has to be set each time; otherwise the hanging
    // mode of the first case would carry over into the next.
    collector.set_mode(c.mode);
    TempDir dir({{"vortan.toml", "[tasks.a]\ncmd = \"echo a\"\n"}, {"README.md", ""}});
    Env env = c.env;
    // Gives each case a header to hide, so that the check at the end of the loop also covers the
    // text of the warnings.
    env.emplace("OTEL_EXPORTER_OTLP_HEADERS", "api-key=s3cret");
    auto run = vortan(dir, {"run", "a"}, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, c.warning)) << run.err;
    std::size_t warnings = 0;
    // Each search starts one byte past the last hit, so the same sign is not counted twice. With
    // signs at bytes 0 and 40 the searches start at 0, 1 and 41, and the count is 2.
    for (std::size_t at = run.err.find("⚠"); at != std::string::npos;
         at = run.err.find("⚠", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << run.err;
    EXPECT_FALSE(contains(run.out + run.err, "s3cret"));
  }

  // The collector accepts requests again, so a run that did use the address from .env would show
  // up in the count.
  collector.set_mode(testing::LoopbackHttpServer::Mode::Store);
  // The list has grown over the cases above, so the test compares it with its present size instead
  // of with zero.
  const std::size_t before = collector.requests().size();
  TempDir dir({{"vortan.toml", "[tasks.a]\ncmd = \"echo a\"\n"},
               {".env", "OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.url() + "\n"}});
  auto run = vortan(dir, {"run", "a"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "Skipped OTEL_EXPORTER_OTLP_ENDPOINT in .env")) << run.err;
  EXPECT_EQ(collector.requests().size(), before);
}

}  // namespace
}  // namespace vortan
