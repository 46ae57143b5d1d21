// `vortan run` with task inputs: a second run is skipped as cached until a
// selected file changes, extra arguments bypass the cache, and no task name
// can make the cache write outside ".vortan/cache".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::RunOutput;
using testing::TempDir;

RunOutput run(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"run"};
  full.insert(full.end(), args.begin(), args.end());
  testing::RunOptions options;
  options.cwd = dir.path();
  return testing::run_vortan(full, options);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::string k_project =
    "[tasks.lint]\n"
    "cmd = \"echo ran-lint\"\n"
    "inputs = [\"src/\", \"./setup.cfg\"]\n";

// Inputs outside the project and through a link to a directory decide the
// cache like any other, and pre-flight still wants them to exist.
TEST(CacheE2e, InputsOutsideTheProjectOrBehindALinkDecideTheCache) {
  TempDir dir({{"proj/vortan.toml",
                "[tasks.lint]\ncmd = \"echo linted\"\n"
                "inputs = [\"../shared/\", \"vendored\"]\n"},
               {"shared/rules.py", "a\n"},
               {"elsewhere/lib.py", "x\n"}});
  fs::create_directory_symlink("../elsewhere", dir / "proj/vendored");
  testing::RunOptions options;
  options.cwd = dir / "proj";
  auto lint = [&] { return testing::run_vortan({"run", "lint"}, options); };
  auto first = lint();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "✔ lint (ok)\n"));
  EXPECT_TRUE(contains(lint().out, "✔ lint (cached)\n"));
  dir.write("shared/rules.py", "b\n");
  EXPECT_TRUE(contains(lint().out, "✔ lint (ok)\n"));
  EXPECT_TRUE(contains(lint().out, "✔ lint (cached)\n"));
  dir.write("elsewhere/new.py", "n\n");
  EXPECT_TRUE(contains(lint().out, "✔ lint (ok)\n"));

  fs::remove_all(dir / "shared");
  auto missing = lint();
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(
      contains(missing.out + missing.err, "defined inputs '../shared/', but this path is missing."))
      << missing.out << missing.err;
}

// An input with escaped metacharacters is a glob naming one file literally:
// pre-flight finds it and its content decides the cache.
TEST(CacheE2e, EscapedGlobInputNamesItsFile) {
  TempDir dir(
      {{"vortan.toml", "[tasks.load]\ncmd = \"echo loaded\"\ninputs = [\"data\\\\[1\\\\].csv\"]\n"},
       {"data[1].csv", "a,b\n"}});
  auto first = run(dir, {"load"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "✔ load (ok)\n"));
  EXPECT_TRUE(contains(run(dir, {"load"}).out, "✔ load (cached)\n"));
  dir.write("data[1].csv", "a,b,c\n");
  EXPECT_TRUE(contains(run(dir, {"load"}).out, "✔ load (ok)\n"));
}

// Inputs that name a hidden file or a file under an ignored directory are
// read all the same: a stricter lint configuration is never "cached".
TEST(CacheE2e, NamedHiddenOrIgnoredInputsDecideTheCache) {
  TempDir dir({{".git/HEAD", ""},
               {".gitignore", "build/\n"},
               {"vortan.toml",
                "[tasks.lint]\ncmd = \"echo linted\"\n"
                "inputs = [\"src/\", \".flake8\", \"build/schema.json\"]\n"},
               {".flake8", "[flake8]\n"},
               {"build/schema.json", "{}\n"},
               {"src/a.py", "a = 1\n"}});
  ASSERT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (ok)\n"));
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (cached)\n"));
  dir.write(".flake8", "[flake8]\nmax-line-length = 79\n");
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (ok)\n"));
  dir.write("build/schema.json", "{\"v\": 2}\n");
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (ok)\n"));
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (cached)\n"));
}

// In a git project the state directory never shows up as untracked.
TEST(CacheE2e, StateDirectoryStaysOutOfGitStatus) {
  TempDir dir({{"vortan.toml", k_project}, {"setup.cfg", "[flake8]\n"}, {"src/a.py", ""}});
  testing::RunOptions options;
  options.cwd = dir.path();
  auto init = testing::run_program("git", {"init", "-q"}, options);
  if (init.status != 0) {
    GTEST_SKIP() << "git is not available: " << init.err;
  }
  ASSERT_EQ(run(dir, {"lint"}).status, 0);
  ASSERT_TRUE(fs::exists(dir / ".vortan/cache"));
  auto status =
      testing::run_program("git", {"status", "--porcelain", "--untracked-files=all"}, options);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_FALSE(contains(status.out, ".vortan")) << status.out;
  EXPECT_TRUE(contains(status.out, "vortan.toml")) << status.out;
}

TEST(CacheE2e, SecondRunIsCachedUntilASelectedFileChanges) {
  TempDir dir({{"vortan.toml", k_project},
               {"setup.cfg", "[flake8]\n"},
               {"src/app/main.py", "print(1)\n"},
               {"README.md", "readme\n"}});
  auto first = run(dir, {"lint"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "ran-lint\n"));
  EXPECT_TRUE(contains(first.out, "✔ lint (ok)\n"));

  auto second = run(dir, {"lint"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_FALSE(contains(second.out, "ran-lint"));
  EXPECT_TRUE(contains(second.out, "✔ lint (cached)\n"));
  EXPECT_TRUE(contains(second.out, "0 succeeded, 1 cached, 0 warned, 0 failed\n"));

  // A file no input selects leaves the task cached.
  dir.write("README.md", "changed\n");
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (cached)\n"));

  // Files below the directory input and the "./" file input both count.
  dir.write("src/app/main.py", "print(2)\n");
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (ok)\n"));
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (cached)\n"));
  dir.write("setup.cfg", "[flake8]\nmax-line-length = 100\n");
  EXPECT_TRUE(contains(run(dir, {"lint"}).out, "✔ lint (ok)\n"));
}

// Each step of a chain sees the files the step before it wrote in the same
// run: a step that waits alone after a command lists its inputs afresh.
TEST(CacheE2e, ChainStepsSeeWhatTheStepBeforeWrote) {
  TempDir dir(
      {{"vortan.toml",
        "[tasks.a]\ncmd = \"mkdir -p gen && cp src.txt gen/a.txt\"\ninputs = [\"src.txt\"]\n"
        "outputs = [\"gen/a.txt\"]\n"
        "[tasks.b]\ncmd = \"cp gen/a.txt gen/b.txt\"\ninputs = [\"gen/a.txt\"]\n"
        "outputs = [\"gen/b.txt\"]\ndepends_on = [\"a\"]\n"
        "[tasks.c]\ncmd = \"cat gen/b.txt\"\ninputs = [\"gen/b.txt\", \"src.txt\"]\n"
        "depends_on = [\"b\"]\n"},
       {"src.txt", "one\n"}});
  for (const char* workers : {"1", "2"}) {
    SCOPED_TRACE(workers);
    dir.write("src.txt", std::string("first ") + workers + "\n");
    auto first = run(dir, {"c", "-w", workers});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, std::string("first ") + workers + "\n")) << first.out;
    auto again = run(dir, {"c", "-w", workers});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "0 succeeded, 3 cached")) << again.out;
  }
}

// Tasks over one tree share one digest per file, kept between runs; each
// task's duration is kept too, and a cached task's counts as time the cache
// saved. Damaged state files only cost work.
TEST(CacheE2e, TasksShareFileDigestsAndKeepTheirDurations) {
  std::string toml;
  for (const char* name : {"format", "lint", "types"}) {
    toml += std::string("[tasks.") + name + "]\ncmd = \"sleep 0.2; echo ran-" + name +
            "\"\ninputs = [\"src/\"]\n";
  }
  TempDir dir({{"vortan.toml", toml}, {"src/a.py", "a\n"}, {"src/pkg/b.py", "b\n"}});
  auto first = run(dir, {"format", "lint", "types", "-w", "2"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "3 succeeded, 0 cached")) << first.out;
  std::string index = dir.read(".vortan/digests");
  EXPECT_TRUE(index.starts_with("vortan-digests 2")) << index;
  // One entry per file, whatever the number of tasks reading it.
  for (const std::string path : {"src/a.py", "src/pkg/b.py"}) {
    const std::size_t at = index.find(path);
    EXPECT_NE(at, std::string::npos) << path;
    EXPECT_EQ(index.find(path, at + 1), std::string::npos) << path;
  }
  // Each task keeps the list of files its success used, with their digests.
  const std::string inputs = dir.read(".vortan/cache/lint.inputs");
  EXPECT_TRUE(inputs.starts_with("vortan-inputs 3 ")) << inputs;
  EXPECT_TRUE(contains(inputs, " 8 src/a.py\n")) << inputs;
  EXPECT_TRUE(contains(inputs, " 12 src/pkg/b.py\n")) << inputs;
  std::string history = dir.read(".vortan/history");
  for (const char* line : {"6 format ", "4 lint ", "5 types "}) {
    EXPECT_TRUE(contains(history, line)) << history;
  }

  auto second = run(dir, {"format", "lint", "types", "-w", "2"});
  EXPECT_TRUE(contains(second.out, "0 succeeded, 3 cached")) << second.out;
  EXPECT_TRUE(contains(second.out, "saved by the cache)")) << second.out;

  // An edit is seen by every task, and damaged state files are read as empty.
  dir.write(".vortan/digests", "vortan-digests 1\ngarbage");
  dir.write(".vortan/history", "\x01\x02");
  dir.write("src/pkg/b.py", "changed\n");
  auto third = run(dir, {"format", "lint", "types", "-w", "2"});
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_TRUE(contains(third.out, "3 succeeded, 0 cached")) << third.out;
  EXPECT_EQ(third.err, "");
  EXPECT_TRUE(dir.read(".vortan/history").starts_with("vortan-history 1\n"));
}

TEST(CacheE2e, ExtraArgumentsBypassTheCache) {
  TempDir dir({{"vortan.toml", k_project}, {"setup.cfg", ""}, {"src/a.py", ""}});
  ASSERT_EQ(run(dir, {"lint"}).status, 0);
  std::string stored = dir.read(".vortan/cache/lint.hash");
  ASSERT_EQ(stored.size(), 64u);

  auto with_args = run(dir, {"lint", "--", "--fix"});
  ASSERT_EQ(with_args.status, 0) << with_args.out << with_args.err;
  EXPECT_TRUE(contains(with_args.out, "ran-lint --fix\n"));
  EXPECT_TRUE(contains(with_args.out, "✔ lint (ok)\n"));
  EXPECT_EQ(dir.read(".vortan/cache/lint.hash"), stored);
}

// A subset run with a different -k value must not leave a success that hides
// the full suite: the command line is part of what a cached result means.
TEST(CacheE2e, ChangedVariableRunsTheTaskAgain) {
  TempDir dir({{"vortan.toml",
                "[vars]\nLABELS = \"all\"\n"
                "[tasks.test]\ncmd = \"echo labels=${LABELS}\"\ninputs = [\"src/\"]\n"},
               {"src/a.py", "x = 1\n"}});
  const struct {
    std::vector<std::string> args;
    bool cached;
  } steps[] = {
      {{"test"}, false},
      {{"test"}, true},
      {{"-k", "LABELS=fast", "test"}, false},
      {{"-k", "LABELS=fast", "test"}, true},
      {{"test"}, false},
  };
  for (const auto& step : steps) {
    auto result = run(dir, step.args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "✔ test (cached)\n"), step.cached) << result.out;
  }
}

TEST(CacheE2e, OddTaskNamesStayInsideTheCacheDirectory) {
  TempDir dir({{"vortan.toml",
                "[tasks.\"a/b\"]\ncmd = \"true\"\ninputs = [\"src/\"]\n"
                "[tasks.\"../../x\"]\ncmd = \"true\"\ninputs = [\"src/\"]\n"},
               {"project/", ""},
               {"src/a.py", "x = 1\n"}});
  for (const char* name : {"a/b", "../../x"}) {
    SCOPED_TRACE(name);
    auto first = run(dir, {name});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(contains(run(dir, {name}).out, std::string("✔ ") + name + " (cached)\n"));
  }
  std::set<std::string> entries;
  int environments = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string relative = fs::relative(entry.path(), dir.path()).string();
    // The one Python environment both records were made with, by its digest.
    if (relative.starts_with(".vortan/python/")) {
      EXPECT_EQ(relative.size(), std::string(".vortan/python/").size() + 64) << relative;
      ++environments;
      continue;
    }
    entries.insert(relative);
  }
  EXPECT_EQ(environments, 1);
  EXPECT_EQ(entries,
            (std::set<std::string>{
                "vortan.toml", "project", "src", "src/a.py", ".vortan", ".vortan/.gitignore",
                ".vortan/cache", ".vortan/cache/a%2Fb.hash", ".vortan/cache/%2E.%2F..%2Fx.hash",
                ".vortan/cache/a%2Fb.meta", ".vortan/cache/%2E.%2F..%2Fx.meta",
                ".vortan/cache/a%2Fb.inputs", ".vortan/cache/%2E.%2F..%2Fx.inputs",
                ".vortan/digests", ".vortan/history", ".vortan/python", ".vortan/python-digests",
                // The lock files held while the tasks ran, escaped alike.
                ".vortan/locks", ".vortan/locks/a%2Fb.lock", ".vortan/locks/%2E.%2F..%2Fx.lock"}));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.hash"));
}

// A task whose inputs are unchanged runs again when a declared output was
// deleted or changed, and is cached once it has put the output back.
TEST(CacheE2e, DeletedOrChangedOutputRunsTheTaskAgain) {
  TempDir dir({{"vortan.toml",
                "[tasks.migrate]\ncmd = \"cat migrations/*.sql > db.sqlite3\"\n"
                "inputs = [\"migrations/\"]\noutputs = [\"db.sqlite3\"]\n"},
               {"migrations/001.sql", "create table t;\n"}});
  const struct {
    const char* name;
    std::function<void()> before;
    bool cached;
  } steps[] = {
      {"first run", [] {}, false},
      {"unchanged", [] {}, true},
      {"output deleted", [&] { fs::remove(dir / "db.sqlite3"); }, false},
      {"output back", [] {}, true},
      {"output edited", [&] { dir.write("db.sqlite3", "create table u;\n"); }, false},
      {"output back again", [] {}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    auto result = run(dir, {"migrate"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "✔ migrate (cached)\n"), step.cached) << result.out;
    EXPECT_EQ(dir.read("db.sqlite3"), "create table t;\n");
  }
}

// A task whose inputs take in the whole project, its own output included,
// is cached after it has written that output: the state it left is what its
// record vouches for.
TEST(CacheE2e, OutputInsideTheInputsDoesNotDefeatTheCache) {
  TempDir dir({{"vortan.toml",
                "[tasks.build]\ncmd = \"cat src/*.py > bundle.txt\"\n"
                "inputs = [\".\"]\noutputs = [\"bundle.txt\"]\n"
                "[tasks.check]\ncmd = \"true\"\ninputs = [\".\"]\n"},
               {"src/a.py", "a\n"}});
  auto first = run(dir, {"build"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto second = run(dir, {"build"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out, "✔ build (cached)\n")) << second.out;
  // For a task that does not declare it, the same file is an input.
  ASSERT_EQ(run(dir, {"check"}).status, 0);
  dir.write("bundle.txt", "changed\n");
  auto third = run(dir, {"check", "build"});
  EXPECT_FALSE(contains(third.out, "✔ check (cached)\n")) << third.out;
  EXPECT_FALSE(contains(third.out, "✔ build (cached)\n")) << third.out;
}

// A task that rewrites its own inputs (a formatter): the state it leaves is
// cached, and a new or edited file among them runs it again.
TEST(CacheE2e, FormatterIsCachedUntilANewOrEditedFile) {
  TempDir dir({{"vortan.toml",
                "[tasks.fmt]\ncmd = \"for f in src/*.py; do tr a-z A-Z < $f > $f.t && mv $f.t "
                "$f; done\"\ninputs = [\"src/\"]\noutputs = [\"src/\"]\n"},
               {"src/a.py", "a\n"}});
  struct Step {
    const char* name;
    std::function<void()> change;
    bool cached;
  };
  const Step steps[] = {
      {"first run", [] {}, false},
      {"nothing changed", [] {}, true},
      {"new file", [&] { dir.write("src/b.py", "b\n"); }, false},
      {"after formatting it", [] {}, true},
      {"edited file", [&] { dir.write("src/a.py", "edit\n"); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto result = run(dir, {"fmt"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "✔ fmt (cached)\n"), step.cached) << result.out;
  }
  EXPECT_EQ(dir.read("src/a.py"), "EDIT\n");
  EXPECT_EQ(dir.read("src/b.py"), "B\n");
}

// Dependents follow what their dependencies left, step by step: a seed
// writing the database its initdb produced settles after one run; an initdb
// that re-created the database has it seeded again; an install step that ran
// without changing its output leaves its dependents cached; a tolerated
// failure never makes its dependents run; a record written before
// dependencies were kept is a hit and learns them.
TEST(CacheE2e, DependentsFollowWhatTheirDependenciesLeft) {
  // The interpreter stays out of the keys: which one a task sees depends on
  // whether venv had run when it started.
  TempDir dir(
      {{"vortan.toml",
        "[cache]\npython_env = false\n"
        "[tasks.initdb]\ncmd = \"cp schema.txt app.db\"\ninputs = [\"schema.txt\"]\n"
        "outputs = [\"app.db\"]\n"
        "[tasks.seed]\ncmd = \"echo row >> app.db\"\ninputs = [\"seed.txt\"]\n"
        "depends_on = [\"initdb\"]\n"
        "[tasks.venv]\ncmd = \"mkdir -p .venv && echo version = 3.11.7 > .venv/pyvenv.cfg\"\n"
        "inputs = [\"pyproject.toml\"]\noutputs = [\".venv/pyvenv.cfg\"]\n"
        "[tasks.lint]\ncmd = \"echo linted\"\ninputs = [\"src/\"]\n"
        "depends_on = [\"venv\"]\n"
        "[tasks.check]\ncmd = \"exit 3\"\ninputs = [\"src/\"]\nignore_errors = true\n"
        "[tasks.test]\ncmd = \"echo tested\"\ninputs = [\"src/\"]\n"
        "depends_on = [\"check\"]\n"
        "[tasks.hello]\ncmd = \"echo hello\"\n"
        "[tasks.greet]\ncmd = \"echo greet\"\ninputs = [\"seed.txt\"]\n"
        "depends_on = [\"hello\"]\n"},
       {"schema.txt", "schema\n"},
       {"seed.txt", "seed\n"},
       {"pyproject.toml", "[project]\nname = \"app\"\n"},
       {"src/app.py", "app\n"}});
  const fs::path seed_record = dir / ".vortan/cache/seed.meta";
  auto strip_dependencies = [&] {
    std::string text = testing::read_file(seed_record);
    auto at = text.find("dependencies ");
    ASSERT_NE(at, std::string::npos) << text;
    dir.write(".vortan/cache/seed.meta", text.substr(0, at));
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    // Each task's line and, for one that ran, the reason under it.
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {"first run", [] {}, {"✔ initdb (ok)\n", "✔ seed (ok)\n", "✔ lint (ok)\n", "✔ test (ok)\n"}},
      // seed changed app.db after initdb ended: the records took it.
      {"settled",
       [] {},
       {"✔ initdb (cached)\n", "✔ seed (cached)\n", "✔ venv (cached)\n", "✔ lint (cached)\n",
        "Task 'check' failed (ignored).\n", "✔ test (cached)\n", "✔ greet (cached)\n"}},
      {"database re-created",
       [&] { fs::remove(dir / "app.db"); },
       {"✔ initdb (ok)\n  ↳ output app.db missing\n",
        "✔ seed (ok)\n  ↳ app.db (from initdb) changed\n", "✔ lint (cached)\n"}},
      {"settled again", [] {}, {"✔ initdb (cached)\n", "✔ seed (cached)\n"}},
      {"install ran, same output",
       [&] { dir.write("pyproject.toml", "[project]\nname = \"app\"\n# edited\n"); },
       {"✔ venv (ok)\n  ↳ pyproject.toml changed\n", "✔ lint (cached)\n", "✔ seed (cached)\n"}},
      {"a record from before dependencies were kept",
       strip_dependencies,
       {"✔ initdb (cached)\n", "✔ seed (cached)\n"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    auto result = run(dir, {"seed", "lint", "test", "greet", "--explain"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const std::string& line : step.want) {
      EXPECT_TRUE(contains(result.out, line)) << line << "\n" << result.out;
    }
    EXPECT_FALSE(contains(result.out, "✔ hello (cached)")) << result.out;
    EXPECT_EQ(dir.read("app.db"), "schema\nrow\n");
  }
  EXPECT_TRUE(contains(testing::read_file(seed_record), "dependencies 1\n"));
}

// A local cache that cannot be stored says so, naming the directory, and
// never blames the remote.
TEST(CacheE2e, UnstorableLocalCacheWarnsOnce) {
  TempDir dir({{"vortan.toml",
                "[tasks.a]\ncmd = \"true\"\ninputs = [\"in\"]\n"
                "[tasks.b]\ncmd = \"true\"\ninputs = [\"in\"]\n"},
               {"in", "x\n"},
               // A digest cannot replace a directory.
               {".vortan/cache/a.hash/", ""},
               {".vortan/cache/b.hash/", ""}});
  auto result = run(dir, {"a", "b"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string warning = "⚠ Local cache cannot be stored in .vortan/cache: ";
  auto first = result.err.find(warning);
  ASSERT_NE(first, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(warning, first + 1), std::string::npos) << result.err;
  EXPECT_FALSE(contains(result.err, "Remote")) << result.err;
}

// The values of `input_env` variables, unset and empty told apart, decide
// the cache as inputs do; other variables do not.
TEST(CacheE2e, ChangedInputEnvRunsTheTaskAgain) {
  TempDir dir({{"vortan.toml",
                "[tasks.test]\ncmd = \"echo testing\"\ninputs = [\"src/\"]\n"
                "input_env = [\"DJANGO_SETTINGS\"]\n"},
               {"src/a.py", "x = 1\n"}});
  const struct {
    std::optional<std::string> settings;
    const char* other;
    bool cached;
  } steps[] = {
      {std::nullopt, "1", false}, {std::nullopt, "2", true}, {"", "2", false}, {"", "3", true},
      {"ci", "3", false},         {"ci", "4", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.settings.value_or("(unset)"));
    testing::RunOptions options;
    options.cwd = dir.path();
    options.env["DJANGO_SETTINGS"] = step.settings;
    options.env["UNLISTED"] = step.other;
    auto result = testing::run_vortan({"run", "test"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "✔ test (cached)\n"), step.cached) << result.out;
  }
}

// A remote cache that cannot be reached costs one warning on standard error
// for the whole run, and every task runs as without it; a remote setting that
// cannot be right stops the run before anything starts, password hidden.
TEST(CacheE2e, UnreachableRemoteWarnsOnceAndBadSettingsStopTheRun) {
  TempDir dir({{"vortan.toml",
                "[cache]\nremote = \"http://127.0.0.1:1\"\n"
                "[tasks.a]\ncmd = \"echo ran-a\"\ninputs = [\"src/\"]\n"
                "[tasks.b]\ncmd = \"echo ran-b\"\ninputs = [\"src/\"]\ndepends_on = [\"a\"]\n"},
               {"src/a.py", "x = 1\n"}});
  auto result = run(dir, {"b"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "✔ a (ok)\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "✔ b (ok)\n")) << result.out;
  const std::string warning = "⚠ Remote cache unavailable: ";
  auto first = result.err.find(warning);
  ASSERT_NE(first, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(warning, first + 1), std::string::npos) << result.err;
  // Locally the tasks are cached as ever, and the remote is not asked.
  auto again = run(dir, {"b"});
  EXPECT_TRUE(contains(again.out, "✔ b (cached)\n")) << again.out;
  EXPECT_EQ(again.err, "");

  testing::RunOptions options;
  options.cwd = dir.path();
  options.env["VORTAN_REMOTE_CACHE"] = "ftp://ci:hunter2@cache.example/";
  auto bad = testing::run_vortan({"run", "b"}, options);
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.out,
                       "Remote cache 'ftp://***@cache.example/' cannot be used: it is not an "
                       "http:// or https:// URL."))
      << bad.out;
  EXPECT_FALSE(contains(bad.out + bad.err, "hunter2"));
  EXPECT_FALSE(contains(bad.out, "ran-a"));
}

}  // namespace
}  // namespace vortan
