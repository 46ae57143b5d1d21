// The Python environment in every task's key: fake venvs (a pyvenv.cfg, a
// bin/python linked to a small script outside the project, dist-info
// directories) whose every change runs the task with its reason, a task that
// opts out staying cached, and two checkouts sharing nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "require_nginx.h"
#include "testing/nginx_server.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::RunOutput;
using testing::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::string k_site = ".venv/lib/python3.11/site-packages/";

// Two interpreters outside every project, as a venv's bin/python links to
// one: the programs are scripts, never run.
class Interpreters {
 public:
  Interpreters()
      : dir_({{"py311/python3.11", "#!/bin/sh\n# CPython 3.11.7\n"},
              {"py313/python3.13", "#!/bin/sh\n# CPython 3.13.1\n"}}) {}
  fs::path py311() const { return dir_ / "py311/python3.11"; }
  fs::path py313() const { return dir_ / "py313/python3.13"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// Points the project's venv at `program` with `version`, as `uv venv
// --python` leaves it.
void make_venv(const TempDir& project, const fs::path& program, const std::string& version) {
  project.write(".venv/pyvenv.cfg", "home = " + program.parent_path().string() +
                                        "\nimplementation = CPython\nversion_info = " + version +
                                        "\n");
  fs::create_directories(project / ".venv/bin");
  fs::remove(project / ".venv/bin/python");
  fs::create_symlink(program, project / ".venv/bin/python");
}

// `test` keys on the environment; `image` opts out of it.
const std::string k_config =
    "[tasks.test]\ncmd = \"echo tested\"\ninputs = [\"src/\"]\n"
    "[tasks.image]\ncmd = \"echo imaged\"\ninputs = [\"src/\"]\npython_env = false\n";

// A project on Python 3.11.7 with two distributions, the project's own
// editable install and two pin files.
void fill_project(const TempDir& project, const Interpreters& python) {
  project.write("vortan.toml", k_config);
  project.write("pyproject.toml", "[project]\nname = \"shop\"\nversion = \"0.1\"\n");
  project.write("src/app.py", "print('hi')\n");
  project.write("uv.lock", "version = 1\n");
  project.write("requirements.txt", "fastapi\n");
  make_venv(project, python.py311(), "3.11.7");
  for (const char* distribution :
       {"fastapi-0.110.0.dist-info", "starlette-0.27.0.dist-info", "shop-0.1.dist-info"}) {
    project.write(k_site + distribution + "/METADATA", "");
  }
}

RunOutput vortan(const TempDir& project, const std::vector<std::string>& args) {
  testing::RunOptions options;
  options.cwd = project.path();
  return testing::run_vortan(args, options);
}

void rename_entry(const TempDir& project, const std::string& from, const std::string& to) {
  fs::rename(project / from, project / to);
}

// Each change on its own: the keyed task runs with the reason, the one that
// opts out stays cached, and the run after is cached again. Anything that is
// no part of the environment keeps both cached.
TEST(PythonEnvE2e, EachChangeRunsTheTaskWithItsReason) {
  Interpreters python;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::string reason;  // empty: still cached
  };
  const Case cases[] = {
      {"unchanged", [](const TempDir&) {}, ""},
      {"a file at the root that pins nothing",
       [](const TempDir& p) { p.write("notes.txt", "x\n"); }, ""},
      {"the project's own version (an editable install)",
       [](const TempDir& p) {
         rename_entry(p, k_site + "shop-0.1.dist-info", k_site + "shop-0.2.dev1.dist-info");
       },
       ""},
      {"interpreter version", [&](const TempDir& p) { make_venv(p, python.py313(), "3.13.1"); },
       "Python 3.11.7 → 3.13.1"},
      {"interpreter program, same version",
       [&](const TempDir& p) {
         p.write("other/python3.11", "#!/bin/sh\n# a rebuilt 3.11.7\n");
         make_venv(p, p / "other/python3.11", "3.11.7");
       },
       "Python interpreter changed"},
      {"package added",
       [](const TempDir& p) { p.write(k_site + "pydantic-2.5.0.dist-info/METADATA", ""); },
       "installed packages changed (+pydantic 2.5.0)"},
      {"package removed",
       [](const TempDir& p) { fs::remove_all(p / (k_site + "starlette-0.27.0.dist-info")); },
       "installed packages changed (−starlette 0.27.0)"},
      {"package upgraded",
       [](const TempDir& p) {
         rename_entry(p, k_site + "starlette-0.27.0.dist-info",
                      k_site + "starlette-0.28.0.dist-info");
       },
       "installed packages changed (starlette 0.27.0 → 0.28.0)"},
      {"one added and one removed",
       [](const TempDir& p) {
         fs::remove_all(p / (k_site + "starlette-0.27.0.dist-info"));
         p.write(k_site + "Uvicorn-0.30.0.dist-info/METADATA", "");
       },
       "installed packages changed (−starlette 0.27.0, +uvicorn 0.30.0)"},
      {"uv.lock edited", [](const TempDir& p) { p.write("uv.lock", "version = 2\n"); },
       "uv.lock changed"},
      {"requirements.txt removed", [](const TempDir& p) { fs::remove(p / "requirements.txt"); },
       "requirements.txt removed"},
      {"poetry.lock", [](const TempDir& p) { p.write("poetry.lock", ""); }, "poetry.lock added"},
      {"pdm.lock", [](const TempDir& p) { p.write("pdm.lock", ""); }, "pdm.lock added"},
      {"pylock.toml", [](const TempDir& p) { p.write("pylock.toml", ""); }, "pylock.toml added"},
      {"pylock.dev.toml", [](const TempDir& p) { p.write("pylock.dev.toml", ""); },
       "pylock.dev.toml added"},
      {"Pipfile.lock", [](const TempDir& p) { p.write("Pipfile.lock", "{}"); },
       "Pipfile.lock added"},
      {"requirements-dev.txt", [](const TempDir& p) { p.write("requirements-dev.txt", "x\n"); },
       "requirements-dev.txt added"},
      {"constraints.txt", [](const TempDir& p) { p.write("constraints.txt", "x<2\n"); },
       "constraints.txt added"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    fill_project(project, python);
    auto first = vortan(project, {"run", "test", "image"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    auto again = vortan(project, {"run", "test", "image"});
    ASSERT_TRUE(contains(again.out, "✔ test (cached)\n")) << again.out;

    c.change(project);
    auto changed = vortan(project, {"run", "--explain", "test", "image"});
    ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
    EXPECT_EQ(changed.err, "");
    EXPECT_TRUE(contains(changed.out, "✔ image (cached)\n")) << changed.out;
    if (c.reason.empty()) {
      EXPECT_TRUE(contains(changed.out, "✔ test (cached)\n")) << changed.out;
      continue;
    }
    EXPECT_TRUE(contains(changed.out, "✔ test (ok)\n  ↳ " + c.reason + "\n")) << changed.out;
    auto after = vortan(project, {"run", "test", "image"});
    EXPECT_TRUE(contains(after.out, "✔ test (cached)\n")) << after.out;
  }
}

// The dry run and the report give the same reason as --explain.
TEST(PythonEnvE2e, DryRunAndReportNameTheChange) {
  Interpreters python;
  TempDir project;
  fill_project(project, python);
  ASSERT_EQ(vortan(project, {"run", "test", "image"}).status, 0);
  make_venv(project, python.py313(), "3.13.1");

  auto dry = vortan(project, {"run", "--dry-run", "--json", "test", "image"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  const std::size_t test = dry.out.find("\"name\": \"test\"");
  const std::size_t image = dry.out.find("\"name\": \"image\"");
  ASSERT_NE(test, std::string::npos) << dry.out;
  ASSERT_NE(image, std::string::npos) << dry.out;
  const std::string test_part = dry.out.substr(test, dry.out.find('}', test) - test);
  const std::string image_part = dry.out.substr(image, dry.out.find('}', image) - image);
  EXPECT_TRUE(
      contains(test_part, "\"cached\": false,\n      \"reason\": \"Python 3.11.7 → 3.13.1\""))
      << dry.out;
  EXPECT_TRUE(contains(image_part, "\"cached\": true")) << dry.out;

  const fs::path report = project / "report.json";
  auto run = vortan(project, {"run", "--report", report.string(), "test"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(testing::read_file(report), "\"reason\": \"Python 3.11.7 → 3.13.1\""))
      << testing::read_file(report);
}

// Without a venv the key holds the python3 the tasks' PATH finds: another
// program there runs the task.
TEST(PythonEnvE2e, WithoutAVenvThePythonOnPathIsKeyed) {
  TempDir project(
      {{"vortan.toml", k_config}, {"src/app.py", ""}, {"tools/python3", "#!/bin/sh\n# one\n"}});
  fs::permissions(project / "tools/python3", fs::perms::owner_all);
  testing::RunOptions options;
  options.cwd = project.path();
  options.env["PATH"] = (project / "tools").string() + ":/usr/bin:/bin";
  auto first = testing::run_vortan({"run", "test"}, options);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(testing::run_vortan({"run", "test"}, options).out, "✔ test (cached)\n"));
  project.write("tools/python3", "#!/bin/sh\n# another one\n");
  auto changed = testing::run_vortan({"run", "--explain", "test"}, options);
  EXPECT_TRUE(contains(changed.out, "✔ test (ok)\n  ↳ Python interpreter changed\n"))
      << changed.out;
}

// A record written before the environment was part of the key (the record
// layout of the previous version) misses once, then the task is cached
// again, in the current layout; the .hash file keeps its one-line format.
TEST(PythonEnvE2e, RecordsFromBeforeMissOnce) {
  Interpreters python;
  TempDir project;
  fill_project(project, python);
  ASSERT_EQ(vortan(project, {"run", "test"}).status, 0);
  // The previous layout: version 2, without the python line.
  std::string meta = project.read(".vortan/cache/test.meta");
  ASSERT_TRUE(meta.starts_with("vortan-cache-record 4\n")) << meta;
  meta.replace(0, std::string("vortan-cache-record 4").size(), "vortan-cache-record 2");
  const std::size_t python_line = meta.find("\npython ");
  ASSERT_NE(python_line, std::string::npos) << meta;
  meta.erase(python_line, meta.find('\n', python_line + 1) - python_line);
  project.write(".vortan/cache/test.meta", meta);

  auto upgraded = vortan(project, {"run", "--explain", "test"});
  EXPECT_TRUE(contains(upgraded.out, "✔ test (ok)\n  ↳ no record yet\n")) << upgraded.out;
  EXPECT_TRUE(contains(vortan(project, {"run", "test"}).out, "✔ test (cached)\n"));
  EXPECT_TRUE(project.read(".vortan/cache/test.meta").starts_with("vortan-cache-record 4\n"));
  EXPECT_EQ(project.read(".vortan/cache/test.hash").size(), 64u);  // the content digest alone
}

// One checkout on Python 3.11.7 fills the shared cache. Another on 3.13.1
// runs the task; one with the same interpreter and packages in another
// directory restores it.
TEST(PythonEnvE2e, RemoteKeyTakesThePathIndependentEnvironment) {
  testing::NginxServer server;
  REQUIRE_NGINX(server);
  Interpreters python;
  TempDir shared;
  const std::string log = (shared / "runs.log").string();
  const std::string config = "[tasks.build]\ncmd = \"echo ran >> " + log +
                             " && mkdir -p dist && cp src/app.py dist/app.py\"\n"
                             "inputs = [\"src/\"]\noutputs = [\"dist/\"]\n";
  auto checkout = [&](const TempDir& project, const fs::path& program, const std::string& version) {
    fill_project(project, python);
    project.write("vortan.toml", config);
    make_venv(project, program, version);
  };
  auto build = [&](const TempDir& project, const std::string& mode) {
    testing::RunOptions options;
    options.cwd = project.path();
    options.env["VORTAN_REMOTE_CACHE"] = server.url();
    options.env["VORTAN_REMOTE_CACHE_MODE"] = mode;
    return testing::run_vortan({"run", "build"}, options);
  };
  auto runs = [&] {
    const std::string text = testing::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };

  TempDir ci;
  checkout(ci, python.py311(), "3.11.7");
  auto filled = build(ci, "read-write");
  ASSERT_EQ(filled.status, 0) << filled.out << filled.err;
  ASSERT_EQ(runs(), 1);

  TempDir laptop;
  checkout(laptop, python.py313(), "3.13.1");
  auto other = build(laptop, "read");
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_TRUE(contains(other.out, "✔ build (ok)")) << other.out;
  EXPECT_EQ(runs(), 2);

  TempDir colleague;
  checkout(colleague, python.py311(), "3.11.7");
  auto same = build(colleague, "read");
  ASSERT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(contains(same.out, "✔ build (cached)")) << same.out;
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(colleague.read("dist/app.py"), "print('hi')\n");
}

}  // namespace
}  // namespace vortan
