// What a run tells about itself: the reason under each task that ran
// (--explain), --force, the JSON report (--report), the JSON plan
// (--dry-run --json), the task list as JSON and the step summary on GitHub
// Actions. Every JSON document is checked against the schemas kept in
// tests/schema with Python's jsonschema.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "require_nginx.h"
#include "testing/background_process.h"
#include "testing/nginx_server.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "util/json.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunOutput;
using testing::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

RunOutput vortan(const TempDir& dir, const std::vector<std::string>& args, Env env = {}) {
  testing::RunOptions options;
  options.cwd = dir.path();
  options.env = std::move(env);
  // A test run from a CI job must not write into that job's summary.
  options.env.emplace("GITHUB_ACTIONS", std::nullopt);
  options.env.emplace("GITHUB_STEP_SUMMARY", std::nullopt);
  return testing::run_vortan(args, options);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// python3 tests/schema/check_json.py on `document`; 77 when jsonschema is
// missing.
RunOutput check_json(const std::string& schema, const fs::path& document) {
  const fs::path dir = fs::path(VORTAN_SOURCE_DIR) / "tests/schema";
  return testing::run_program(
      "/usr/bin/python3",
      {(dir / "check_json.py").string(), (dir / schema).string(), document.string()}, {});
}

#define EXPECT_VALID(schema, document)                          \
  do {                                                          \
    RunOutput checked = check_json(schema, document);           \
    if (checked.status == 77) {                                 \
      GTEST_SKIP() << checked.out;                              \
    }                                                           \
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err; \
  } while (false)

JsonValue read_json(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue{};
}

// The task named `name` in a document's "tasks".
const JsonValue& task_in(const JsonValue& document, const std::string& name) {
  static const JsonValue k_none;
  if (const JsonValue* tasks = document.find("tasks")) {
    for (const JsonValue& task : tasks->items) {
      if (const JsonValue* found = task.find("name"); found != nullptr && found->text == name) {
        return task;
      }
    }
  }
  ADD_FAILURE() << "no task " << name;
  return k_none;
}

std::string text_of(const JsonValue& task, const std::string& key) {
  const JsonValue* value = task.find(key);
  return value == nullptr || value->kind == JsonValue::Kind::Null ? "null" : value->text;
}

const std::string k_project =
    "[tasks.build]\n"
    "cmd = \"echo ${MODE:-plain} > db.sqlite3\"\n"
    "inputs = [\"src/\"]\n"
    "outputs = [\"db.sqlite3\"]\n"
    "input_env = [\"DATABASE_URL\"]\n"
    "[tasks.test]\n"
    "cmd = \"echo testing\"\n"
    "inputs = [\"tests/\"]\n"
    "depends_on = [\"build\"]\n";

TempDir project() {
  return TempDir({{"vortan.toml", k_project},
                  {"src/app.py", "app\n"},
                  {"src/models.py", "models\n"},
                  {"src/views.py", "views\n"},
                  {"tests/test_app.py", "test\n"}});
}

// One row a reason: a project that ran once, one change, then a run with
// --explain shows the reason dimmed under the task, and the report gives it
// too.
TEST(ReportE2e, EachReasonOnItsOwnRow) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> args;
    Env env;
    std::string want;
  };
  const Env url = {{"DATABASE_URL", "postgres://first"}};
  const Case cases[] = {
      {"no record yet", nullptr, {}, url, "no record yet"},
      {"one file",
       [](const TempDir& d) { d.write("src/app.py", "edited\n"); },
       {},
       url,
       "src/app.py changed"},
      {"three files",
       [](const TempDir& d) {
         d.write("src/app.py", "edited\n");
         d.write("src/models.py", "edited\n");
         d.write("src/views.py", "edited\n");
       },
       {},
       url,
       "src/app.py changed (+2 more)"},
      {"file added",
       [](const TempDir& d) { d.write("src/new.py", "new\n"); },
       {},
       url,
       "src/new.py added"},
      {"file removed",
       [](const TempDir& d) { fs::remove(d / "src/views.py"); },
       {},
       url,
       "src/views.py removed"},
      {"command", nullptr, {"-k", "MODE=fancy"}, url, "command changed"},
      {"variable", nullptr, {}, {{"DATABASE_URL", "postgres://second"}}, "DATABASE_URL changed"},
      {"output",
       [](const TempDir& d) { fs::remove(d / "db.sqlite3"); },
       {},
       url,
       "output db.sqlite3 missing"},
      {"arguments", nullptr, {"--", "-v"}, url, "arguments after --"},
      {"forced", nullptr, {"--force"}, url, "forced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir = project();
    if (c.want != "no record yet") {
      auto first = vortan(dir, {"run", "build"}, url);
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      if (c.change) {
        c.change(dir);
      }
    }
    std::vector<std::string> args = {"run", "build", "--explain", "--report", "report.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = vortan(dir, args, c.env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "✔ build (ok)\n  ↳ " + c.want + "\n")) << run.out;
    const JsonValue report = read_json(dir.read("report.json"));
    EXPECT_EQ(text_of(task_in(report, "build"), "reason"), c.want);
    // The variable's values never reach the report or the cache's files.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) {
        EXPECT_FALSE(contains(testing::read_file(entry.path()), "postgres"))
            << entry.path().string();
      }
    }
  }
}

// Without --explain the reasons stay out of the output; a dependent of a
// task that ran is cached while what that task produced is the same, and
// otherwise runs too and says which file changed.
TEST(ReportE2e, ReasonsOnlyWhenAskedAndForDependents) {
  TempDir dir = project();
  ASSERT_EQ(vortan(dir, {"run", "test"}).status, 0);
  dir.write("src/app.py", "edited\n");
  auto quiet = vortan(dir, {"run", "test"});
  EXPECT_FALSE(contains(quiet.out, "↳")) << quiet.out;
  EXPECT_TRUE(contains(quiet.out, "✔ build (ok)\n✔ test (cached)\n")) << quiet.out;
  auto explained = vortan(dir, {"run", "test", "--explain", "-k", "MODE=other"});
  EXPECT_TRUE(contains(explained.out, "✔ test (ok)\n  ↳ db.sqlite3 (from build) changed\n"))
      << explained.out;
  ASSERT_EQ(vortan(dir, {"run", "test"}).status, 0);
  auto cached = vortan(dir, {"run", "test", "--explain"});
  EXPECT_TRUE(contains(cached.out, "✔ build (cached)\n✔ test (cached)\n")) << cached.out;
  EXPECT_FALSE(contains(cached.out, "↳")) << cached.out;
}

// A task whose last run failed says so when it runs again, tolerated or
// not, in the run and in the dry run, until a success; after that the
// reasons compare with the success again.
TEST(ReportE2e, ATaskWhoseLastRunFailedSaysSo) {
  TempDir dir({{"vortan.toml",
                "[tasks.build]\ncmd = \"test -f fixed || exit 3\"\ninputs = [\"src/\"]\n"
                "[tasks.lint]\ncmd = \"test -f fixed\"\ninputs = [\"src/\"]\n"
                "ignore_errors = true\n"},
               {"src/app.py", "app\n"}});
  auto first = vortan(dir, {"run", "build", "--explain"});
  EXPECT_EQ(first.status, 3);
  EXPECT_TRUE(contains(first.out, "✗ build (exit code 3)\n  ↳ no record yet\n")) << first.out;
  auto again = vortan(dir, {"run", "build", "--explain"});
  EXPECT_EQ(again.status, 3);
  EXPECT_TRUE(contains(again.out, "✗ build (exit code 3)\n  ↳ last run failed (exit code 3)\n"))
      << again.out;
  ASSERT_EQ(vortan(dir, {"run", "lint"}).status, 0);
  auto tolerated = vortan(dir, {"run", "lint", "--explain"});
  EXPECT_TRUE(contains(tolerated.out, "(ignored).\n  ↳ last run failed (exit code 1)\n"))
      << tolerated.out;
  auto planned = vortan(dir, {"run", "build", "--dry-run"});
  EXPECT_TRUE(contains(planned.out, "↳ last run failed (exit code 3)")) << planned.out;

  dir.write("fixed", "");
  auto fixed = vortan(dir, {"run", "build", "--explain", "--report", "report.json"});
  ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_TRUE(contains(fixed.out, "✔ build (ok)\n  ↳ last run failed (exit code 3)\n"))
      << fixed.out;
  EXPECT_EQ(text_of(task_in(read_json(dir.read("report.json")), "build"), "reason"),
            "last run failed (exit code 3)");
  dir.write("src/app.py", "edited\n");
  auto edited = vortan(dir, {"run", "build", "--explain"});
  EXPECT_TRUE(contains(edited.out, "✔ build (ok)\n  ↳ src/app.py changed\n")) << edited.out;
  // A hit after a failure (the edit undone) is the last run too.
  fs::remove(dir / "fixed");
  dir.write("src/app.py", "broken\n");
  EXPECT_EQ(vortan(dir, {"run", "build"}).status, 3);
  dir.write("src/app.py", "edited\n");
  EXPECT_TRUE(contains(vortan(dir, {"run", "build"}).out, "✔ build (cached)"));
  dir.write("fixed", "");
  dir.write("src/app.py", "again\n");
  auto after_hit = vortan(dir, {"run", "build", "--explain"});
  EXPECT_TRUE(contains(after_hit.out, "↳ src/app.py changed\n")) << after_hit.out;
}

// --force runs every planned task whatever the cache says, and stores the
// records as any run does: the next run without it is cached again.
TEST(ReportE2e, ForceRunsEveryTaskAndKeepsTheCache) {
  TempDir dir = project();
  ASSERT_EQ(vortan(dir, {"run", "test"}).status, 0);
  auto forced = vortan(dir, {"run", "test", "-f"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_TRUE(contains(forced.out, "2 succeeded, 0 cached")) << forced.out;
  auto after = vortan(dir, {"run", "test"});
  EXPECT_TRUE(contains(after.out, "0 succeeded, 2 cached")) << after.out;
}

// A failure stops the run: the report still comes, with the failed task, the
// one cut off while it ran and the ones never started, and without the value
// of a secret that the command line holds.
TEST(ReportE2e, ReportOfAFailedRunWithCancelledAndNotRunTasks) {
  TempDir dir({{"vortan.toml",
                "[tasks.slow]\n"
                "cmd = \"echo ${API_TOKEN} > /dev/null; sleep 30\"\n"
                "inputs = [\"src/\"]\n"
                "input_env = [\"API_TOKEN\"]\n"
                "[tasks.bad]\n"
                "cmd = \"sleep 0.3; exit 3\"\n"
                "[tasks.after]\n"
                "cmd = \"echo after\"\n"
                "depends_on = [\"bad\", \"slow\"]\n"},
               {"src/a.py", "a\n"}});
  auto run = vortan(dir, {"run", "after", "-w", "2", "--report", "report.json"},
                    {{"API_TOKEN", "s3cr3t-t0ken"}});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  const std::string text = dir.read("report.json");
  EXPECT_VALID("report.schema.json", dir / "report.json");
  EXPECT_FALSE(contains(text, "s3cr3t")) << text;
  JsonValue report = read_json(text);
  EXPECT_EQ(report.find("exit_status")->text, "3");
  EXPECT_FALSE(report.find("interrupted")->boolean);
  EXPECT_EQ(text_of(task_in(report, "bad"), "status"), "failed");
  EXPECT_EQ(text_of(task_in(report, "bad"), "exit_code"), "3");
  EXPECT_EQ(text_of(task_in(report, "bad"), "reason"), "no inputs declared");
  EXPECT_EQ(text_of(task_in(report, "slow"), "status"), "cancelled");
  EXPECT_EQ(text_of(task_in(report, "slow"), "command"), "echo *** > /dev/null; sleep 30");
  EXPECT_EQ(text_of(task_in(report, "after"), "status"), "not run");
}

// Ctrl-C: the report is written on the way out, the running task cancelled.
TEST(ReportE2e, InterruptedRunStillWritesItsReport) {
  TempDir dir(
      {{"vortan.toml", "[tasks.wait]\ncmd = \"echo started; sleep 30\"\n"}, {"README.md", ""}});
  testing::RunOptions options;
  options.cwd = dir.path();
  testing::BackgroundProcess run(testing::vortan_binary(), {"run", "wait", "--report", "r.json"},
                                 options);
  ASSERT_TRUE(run.wait_for_out("started", 10s)) << run.out() << run.err();
  run.send_signal(SIGINT);
  ASSERT_EQ(run.wait_exit(20s), 130);
  EXPECT_VALID("report.schema.json", dir / "r.json");
  JsonValue report = read_json(dir.read("r.json"));
  EXPECT_TRUE(report.find("interrupted")->boolean);
  EXPECT_EQ(report.find("exit_status")->text, "130");
  EXPECT_EQ(text_of(task_in(report, "wait"), "status"), "cancelled");
}

// A result restored from the remote cache is "restored" in the report,
// with the reason the local cache could not serve it; the writer's run
// says "ok" and a later local hit "cached".
TEST(ReportE2e, RestoredAndCachedTasksInTheReport) {
  testing::NginxServer server;
  REQUIRE_NGINX(server);
  const std::string config =
      "[tasks.build]\ncmd = \"mkdir -p dist && cp src/a.py dist/a.py\"\n"
      "inputs = [\"src/\"]\noutputs = [\"dist/\"]\n";
  TempDir writer({{"vortan.toml", config}, {"src/a.py", "a\n"}});
  TempDir reader({{"vortan.toml", config}, {"src/a.py", "a\n"}});
  Env remote = {{"VORTAN_REMOTE_CACHE", server.url()},
                {"VORTAN_REMOTE_CACHE_MODE", "read-write"},
                {"VORTAN_REMOTE_CACHE_TOKEN", "tok-en-secret"}};
  auto wrote = vortan(writer, {"run", "build", "--report", "r.json"}, remote);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  auto restored = vortan(reader, {"run", "build", "--report", "r.json"}, remote);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  auto cached = vortan(reader, {"run", "build", "--report", "again.json"}, remote);
  ASSERT_EQ(cached.status, 0) << cached.out << cached.err;

  struct Case {
    const TempDir& dir;
    const char* file;
    const char* status;
    const char* reason;
  };
  const Case cases[] = {{writer, "r.json", "ok", "no record yet"},
                        {reader, "r.json", "restored", "no record yet"},
                        {reader, "again.json", "cached", "null"}};
  std::string key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_VALID("report.schema.json", c.dir / c.file);
    EXPECT_FALSE(contains(c.dir.read(c.file), "tok-en-secret"));
    const JsonValue report = read_json(c.dir.read(c.file));
    const JsonValue& build = task_in(report, "build");
    EXPECT_EQ(text_of(build, "status"), c.status);
    EXPECT_EQ(text_of(build, "reason"), c.reason);
    // Both clones agree on the key the result is shared under.
    if (key.empty()) {
      key = text_of(build, "cache_key");
    }
    EXPECT_EQ(text_of(build, "cache_key"), key);
  }
}

// The JSON plan says which tasks the cache would serve and why not, on
// standard output alone; it runs nothing and changes nothing in the cache.
TEST(ReportE2e, DryRunJsonTellsWhatWouldRun) {
  TempDir dir = project();
  auto plan = [&](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"run", "test", "--dry-run", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = vortan(dir, args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    dir.write("plan.json", run.out);
    return read_json(run.out);
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    std::string build;  // "cached" or the reason
    std::string test;
  };
  const Case cases[] = {
      {"fresh", nullptr, {}, "no record yet", "no record yet"},
      {"after a run",
       [&] {
         ASSERT_EQ(vortan(dir, {"run", "test"}).status, 0);
       },
       {},
       "cached",
       "cached"},
      {"forced", nullptr, {"--force"}, "forced", "forced"},
      {"edited",
       [&] { dir.write("src/app.py", "edited\n"); },
       {},
       "src/app.py changed",
       "a dependency ran"},
      {"still edited: the dry run stored nothing",
       nullptr,
       {},
       "src/app.py changed",
       "a dependency ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      c.before();
    }
    JsonValue document = plan(c.args);
    EXPECT_VALID("dry_run.schema.json", dir / "plan.json");
    for (const auto& [name, want] : {std::pair{"build", c.build}, std::pair{"test", c.test}}) {
      const JsonValue& task = task_in(document, name);
      EXPECT_EQ(want == "cached" ? "cached" : text_of(task, "reason"), want) << name;
      EXPECT_EQ(task.find("cached") != nullptr && task.find("cached")->boolean, want == "cached")
          << name;
    }
  }
  const JsonValue last = plan();
  EXPECT_EQ(text_of(task_in(last, "build"), "command"), "echo plain > db.sqlite3");
  auto refused = vortan(dir, {"run", "test", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.out + refused.err, "--json goes with --dry-run"));
}

TEST(ReportE2e, TasksJsonListsEveryTask) {
  TempDir dir({{"vortan.toml",
                "[tasks.b]\ncmd = \"echo ${SECRET}\"\ninputs = [\"src/\"]\n"
                "input_env = [\"SECRET\"]\ntags = [\"ci\"]\ntimeout = 2\n"
                "[tasks.a]\ncmd = \"echo a\"\ndescription = \"The \\\"a\\\" task\"\n"
                "depends_on = [\"b\"]\ncwd = \"src\"\n"},
               {"src/x.py", ""}});
  auto run = vortan(dir, {"tasks", "--json"}, {{"SECRET", "hidden-value"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  dir.write("tasks.json", run.out);
  EXPECT_VALID("tasks.schema.json", dir / "tasks.json");
  EXPECT_FALSE(contains(run.out, "hidden-value"));
  JsonValue document = read_json(run.out);
  ASSERT_EQ(document.find("tasks")->items.size(), 2u);
  EXPECT_EQ(document.find("tasks")->items[0].find("name")->text, "a");
  EXPECT_EQ(text_of(task_in(document, "a"), "description"), "The \"a\" task");
  EXPECT_EQ(text_of(task_in(document, "a"), "cwd"), "src");
  EXPECT_EQ(text_of(task_in(document, "b"), "cmd"), "echo ${SECRET}");
  EXPECT_EQ(text_of(task_in(document, "b"), "timeout_ms"), "2000");
}

// On GitHub Actions the run appends a Markdown summary to the file the job
// names, after what earlier steps wrote; elsewhere it leaves the file alone.
TEST(ReportE2e, StepSummaryOnGitHubActions) {
  TempDir dir = project();
  dir.write("summary.md", "earlier step\n");
  const std::string summary = (dir / "summary.md").string();
  ASSERT_EQ(vortan(dir, {"run", "test"}, {{"GITHUB_STEP_SUMMARY", summary}}).status, 0);
  EXPECT_EQ(dir.read("summary.md"), "earlier step\n");

  dir.write("tests/test_app.py", "edited\n");
  auto run =
      vortan(dir, {"run", "test"}, {{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", summary}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string text = dir.read("summary.md");
  EXPECT_TRUE(text.starts_with("earlier step\n### ✅ vortan run passed\n")) << text;
  EXPECT_TRUE(contains(text, "| build | cached | ")) << text;
  EXPECT_TRUE(contains(text, "| yes |\n")) << text;
  EXPECT_TRUE(contains(text, "| test | ok | ")) << text;
  EXPECT_TRUE(contains(text, "**Critical path**")) << text;
  EXPECT_TRUE(contains(text, "1. test (")) << text;
}

// A summary file that does not exist yet is created; a task its time limit
// stopped is "timed out", the one running beside it that the failure stopped
// "cancelled", and the one it held back "not run".
TEST(ReportE2e, StepSummaryCreatesItsFileAndNamesATimeout) {
  TempDir dir(std::vector<std::pair<std::string, std::string>>{
      {"vortan.toml",
       "[tasks.slow]\ncmd = \"sleep 30\"\ntimeout = 0.2\n"
       "[tasks.beside]\ncmd = \"sleep 30\"\n"
       "[tasks.after]\ncmd = \"true\"\ndepends_on = [\"slow\"]\n"}});
  const std::string summary = (dir / "new-summary.md").string();
  auto run = vortan(dir, {"run", "after", "beside", "-w", "2"},
                    {{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", summary}});
  EXPECT_EQ(run.status, 124) << run.out << run.err;
  EXPECT_FALSE(contains(run.err, "step summary")) << run.err;
  ASSERT_TRUE(fs::exists(summary)) << run.err;
  const std::string text = dir.read("new-summary.md");
  EXPECT_TRUE(text.starts_with("### ❌ vortan run failed\n")) << text;
  EXPECT_TRUE(contains(text, "| slow | timed out | ")) << text;
  EXPECT_TRUE(contains(text, "| beside | cancelled | ")) << text;
  EXPECT_TRUE(contains(text, "| after | not run | – | no |\n")) << text;
}

// Under --json standard output holds the document and nothing else, whatever
// happens: the .env notice, the pre-flight report and errors go to standard
// error, and an error still fails the command.
TEST(ReportE2e, JsonModesPrintOnlyJson) {
  TempDir dir({{"vortan.toml",
                "[tasks.build]\ncmd = \"echo ${GREETING}\"\ninputs = [\"src/\"]\n"
                "[tasks.broken]\ncmd = \"no-such-program-here --x\"\n"},
               {".env", "GREETING=hello\n"},
               {"src/app.py", ""}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // in standard error
  };
  const std::string loaded = "Environment variables loaded from .env";
  const Case cases[] = {
      {{"tasks", "--json"}, 0, loaded},
      {{"run", "build", "--dry-run", "--json"}, 0, loaded},
      {{"run", "nope", "--dry-run", "--json"}, 1, "✗ Task 'nope' not found."},
      {{"run", "build", "--json"}, 1, "--json goes with --dry-run"},
      {{"run", "broken", "--dry-run", "--json"}, 1, "no-such-program-here"},
      {{"run", "build", "--dry-run", "--json", "--bogus"}, 1, "--bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto run = vortan(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    if (c.status == 0) {
      EXPECT_TRUE(parse_json(run.out).has_value()) << run.out;
      EXPECT_TRUE(contains(run.out, "hello") == (c.args[0] == "run")) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

}  // namespace
}  // namespace vortan
