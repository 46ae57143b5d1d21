// `run --affected REF` in real git repositories: which tasks run after a
// committed, an uncommitted and an untracked change, a changed task
// definition or nothing at all; the JSON plan's `affected_by`; an unknown
// ref; a shallow clone that lacks the merge base; a project below the
// repository's root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "util/json.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::RunOutput;
using testing::TempDir;

// Git that reads neither the machine's nor the user's settings.
const std::map<std::string, std::optional<std::string>>& git_env() {
  // Git is given no configuration, so the author and committer variables supply the identity that
  // `git commit` would otherwise refuse to work without. An entry of nullopt holds no value at
  // all, which is different from an empty string.
  static const std::map<std::string, std::optional<std::string>> env = {
      {"GIT_CONFIG_NOSYSTEM", "1"},     {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", "t"},         {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
      {"GIT_COMMITTER_NAME", "t"},      {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
      {"GITHUB_ACTIONS", std::nullopt}, {"GITHUB_STEP_SUMMARY", std::nullopt},
  };
  return env;
}

// An ASSERT needs a function returning void, and a failing one leaves only this helper. The
// calling test goes on with the failure already recorded, so a later mismatch may just be the
// result of the first git error printed here. `args` must not be empty, as the message takes its
// first element.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  testing::RunOptions options;
  options.cwd = dir;
  options.env = git_env();
  RunOutput out = testing::run_program("/usr/bin/git", args, options);
  ASSERT_EQ(out.status, 0) << "git " << args.front() << ": " << out.err;
}

// Unlike `git`, this does not check the exit status, because some tests expect 1. It uses the same
// environment, so a git started by the program does not see the user's settings either.
RunOutput vortan(const fs::path& dir, const std::vector<std::string>& args) {
  testing::RunOptions options;
  options.cwd = dir;
  options.env = git_env();
  return testing::run_vortan(args, options);
}

// The lines of `text`, sorted: tasks on several workers end in any order.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // `end` is moved one past the newline, so each piece keeps its own line ending and the next
    // search starts beyond it. For "test\nlint\n" the pieces are "test\n" and "lint\n", joined
    // again as "lint\ntest\n". A last line without a newline ends at the text's size, which also
    // ends the loop; empty text gives an empty result.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) {
    sorted += line;
  }
  return sorted;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each task appends its name to ran.log, which git ignores.
constexpr const char* k_config = R"([tasks.lint]
cmd = "echo lint >> ran.log"
inputs = ["src/"]

[tasks.test]
cmd = "echo test >> ran.log"
inputs = ["src/", "tests/"]
depends_on = ["lint"]

[tasks.docs]
cmd = "echo docs >> ran.log"
inputs = ["docs/"]
)";

// A repository whose main branch holds the project, with a branch "work"
// checked out on top of it.
void make_repository(const fs::path& dir) {
  // The directories have to exist before the files are written, since fopen creates a file but not
  // its parents.
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "tests");
  fs::create_directories(dir / "docs");
  auto write = [&](const std::string& relative, const std::string& text) {
    std::FILE* file = std::fopen((dir / relative).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  };
  write("vortan.toml", k_config);
  // Without this rule the log that the tasks write would show up as an untracked file in the
  // repository.
  write(".gitignore", "ran.log\n");
  write("src/app.py", "print(1)\n");
  write("tests/test_app.py", "def test(): pass\n");
  write("docs/index.md", "# Docs\n");
  // Naming the first branch makes `main` exist whatever default the installed git has; the tests
  // pass that name to --affected.
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "base"});
  // Both branches start at the same commit. What a test commits on `work` leaves `main` behind, so
  // the merge base stays this first commit.
  git(dir, {"checkout", "-q", "-b", "work"});
}

// One row of the table below: `make` edits a freshly made repository, `ran` is the whole sorted
// log expected afterwards, and `shown` lists pieces of text that must each appear somewhere in the
// output.
struct Change {
  std::string label;
  std::function<void(const TempDir&)> make;
  std::string ran;                 // ran.log afterwards
  std::vector<std::string> shown;  // on standard output
};

TEST(AffectedE2e, RunsWhatTheChangeSinceTheMergeBaseAffects) {
  const std::vector<Change> changes = {
      {"a committed change",
       [](const TempDir& dir) {
         // The file is part of the base commit, so `commit -a` picks the edit up without an add.
         // It lies under src/, which both lint and test list, so both run and docs is left out.
         dir.write("src/app.py", "print(2)\n");
         git(dir.path(), {"commit", "-q", "-am", "change"});
       },
       "lint\ntest\n",
       {"⊘ docs (not affected)", "↳ affected: src/app.py"}},
      {"an uncommitted change",
       [](const TempDir& dir) { dir.write("tests/test_app.py", "def test(): assert 1\n"); },
       "test\n",
       {"⊘ docs (not affected)", "⊘ lint (not affected)", "↳ affected: tests/test_app.py"}},
      {"an untracked file",
       [](const TempDir& dir) { dir.write("docs/new.md", "new\n"); },
       "docs\n",
       {"⊘ lint (not affected)", "⊘ test (not affected)", "↳ affected: docs/new.md"}},
      {"an ignored file changes nothing",
       [](const TempDir& dir) {
         // The new ignore rule is committed first, and .gitignore itself belongs to no task's
         // inputs. The page then lies under docs/, an input of docs, and only the rule keeps it
         // from counting as an untracked change like docs/new.md in the case above.
         dir.write(".gitignore", "ran.log\ndocs/build/\n");
         git(dir.path(), {"commit", "-q", "-am", "ignore"});
         dir.write("docs/build/page.html", "<p>\n");
       },
       "",
       {"⊘ docs (not affected)", "✨ Nothing is affected since main."}},
      {"a changed task definition",
       [](const TempDir& dir) {
         // The nine characters "echo docs" get one space more, so the command becomes "echo docs
         // >> ran.log". Its text differs, which changes the definition, but the shell still writes
         // "docs", so the expected log stays simple.
         std::string config = k_config;
         config.replace(config.find("echo docs"), 9, "echo docs ");
         dir.write("vortan.toml", config);
       },
       "docs\n",
       {"↳ affected: its definition changed", "⊘ test (not affected)"}},
      {"a change only to the file's layout is no new definition",
       [](const TempDir& dir) { dir.write("vortan.toml", "# tasks\n" + std::string(k_config)); },
       "",
       {"⊘ lint (not affected)", "⊘ test (not affected)", "⊘ docs (not affected)"}},
      {"nothing changed", [](const TempDir&) {}, "", {"✨ Nothing is affected since main."}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    // A new directory for each case keeps one case's edits and log out of the next.
    TempDir dir;
    make_repository(dir.path());
    change.make(dir);
    // Only test and docs are asked for; lint comes in through test's `depends_on`. The uncommitted
    // case shows that a dependency is skipped too when nothing it reads has changed, even though
    // the task needing it runs.
    RunOutput out = vortan(dir.path(), {"run", "test", "docs", "--affected", "main"});
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(sorted_lines(dir.read("ran.log")), change.ran);
    for (const std::string& text : change.shown) {
      EXPECT_TRUE(contains(out.out, text)) << text << "\n" << out.out;
    }
    // A merge base exists in each of these cases, so the warning about running everything must not
    // appear.
    EXPECT_EQ(out.err, "");
  }
}

TEST(AffectedE2e, TheJsonPlanSaysWhyAndWhatIsLeftOut) {
  TempDir dir;
  make_repository(dir.path());
  dir.write("src/app.py", "print(3)\n");
  RunOutput out =
      vortan(dir.path(), {"run", "test", "docs", "--affected", "main", "--dry-run", "--json"});
  ASSERT_EQ(out.status, 0) << out.err;
  auto document = parse_json(out.out);
  ASSERT_TRUE(document.has_value()) << out.out;
  // Keyed by name, so the order of tasks in the plan does not matter. The comparison below also
  // fails if docs is listed as a task, since it must appear only under `not_affected`.
  std::map<std::string, std::string> affected_by;
  for (const JsonValue& task : document->find("tasks")->items) {
    affected_by[task.find("name")->text] = task.find("affected_by")->text;
  }
  EXPECT_EQ(affected_by,
            (std::map<std::string, std::string>{{"lint", "src/app.py"}, {"test", "src/app.py"}}));
  const JsonValue* left_out = document->find("not_affected");
  ASSERT_NE(left_out, nullptr);
  ASSERT_EQ(left_out->items.size(), 1U);
  EXPECT_EQ(left_out->items[0].text, "docs");
  // An empty log shows that the plan was made without running a command.
  EXPECT_EQ(dir.read("ran.log"), "");

  // The text plan says the same.
  RunOutput text = vortan(dir.path(), {"run", "test", "docs", "--affected", "main", "--dry-run"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "⊘ docs (not affected)")) << text.out;
  EXPECT_TRUE(contains(text.out, "  [test] echo test >> ran.log\n    ↳ affected: src/app.py\n"))
      << text.out;
  EXPECT_EQ(dir.read("ran.log"), "");

  // The document keeps to its schema.
  dir.write("plan.json", out.out);
  // The schema and its checker are taken from the source tree, as the program runs in the
  // temporary project.
  const fs::path schemas = fs::path(VORTAN_SOURCE_DIR) / "tests/schema";
  RunOutput checked = testing::run_program(
      "/usr/bin/python3",
      {(schemas / "check_json.py").string(), (schemas / "dry_run.schema.json").string(),
       (dir / "plan.json").string()},
      {});
  // Status 77 from the checker is accepted without a verdict; with any other status the plan must
  // have passed, and the checker's output is shown if it did not.
  if (checked.status != 77) {
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

TEST(AffectedE2e, AnUnknownRefIsAnErrorNamingIt) {
  TempDir dir;
  make_repository(dir.path());
  // The repository has no remote, so this ref cannot resolve. The run has to stop before its first
  // command, which the empty log confirms.
  RunOutput out = vortan(dir.path(), {"run", "test", "--affected", "origin/nope"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(contains(out.out, "✗ Unknown git ref 'origin/nope'.")) << out.out;
  EXPECT_EQ(dir.read("ran.log"), "");

  // Outside a repository.
  TempDir plain;
  // This directory gets a valid configuration but no `git init`, so the missing repository is what
  // has to cause the error.
  plain.write("vortan.toml", "[tasks.a]\ncmd = \"true\"\n");
  out = vortan(plain.path(), {"run", "a", "--affected", "main"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(contains(out.out, "✗ --affected needs a git repository")) << out.out;
}

TEST(AffectedE2e, AShallowCloneWithoutTheMergeBaseRunsEverythingWithOneWarning) {
  TempDir origin;
  make_repository(origin.path());
  // Two commits put `work` two steps ahead of `main`: base, print(10), print(11). The clone below
  // receives the last one and, separately, the base, but not print(10), so no chain of parents
  // connects them.
  for (int i = 0; i < 2; ++i) {
    origin.write("src/app.py", "print(" + std::to_string(10 + i) + ")\n");
    git(origin.path(), {"commit", "-q", "-am", "more"});
  }
  TempDir place;
  git(place.path(), {"clone", "-q", "--depth", "1", "--branch", "work",
                     "file://" + origin.path().string(), "clone"});
  const fs::path clone = place / "clone";
  // A clone with --depth fetches one branch only. Fetching `main` into a local branch makes the
  // ref known, so the run meets a missing merge base and not an unknown ref.
  git(clone, {"fetch", "-q", "--depth", "1", "origin", "main:main"});
  RunOutput out = vortan(clone, {"run", "test", "docs", "--affected", "main"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(sorted_lines(testing::read_file(clone / "ran.log")), "docs\nlint\ntest\n");
  // Comparing the whole of standard error, not a part of it, is what proves there is a single
  // warning.
  EXPECT_EQ(out.err,
            "⚠ This shallow clone lacks the merge base of main and HEAD: every task runs "
            "(fetch more history, e.g. fetch-depth: 0).\n");
  EXPECT_TRUE(contains(out.out, "↳ affected: no merge base with main")) << out.out;
}

TEST(AffectedE2e, UnrelatedHistoriesRunEverythingWithOneWarning) {
  TempDir dir;
  make_repository(dir.path());
  // An orphan branch keeps the files and the index, but its next commit has no parent. The two
  // branches then hold the same content with no common ancestor, in a full repository, so the
  // warning does not advise fetching more history.
  git(dir.path(), {"checkout", "-q", "--orphan", "other"});
  git(dir.path(), {"commit", "-q", "-m", "another root"});
  RunOutput out = vortan(dir.path(), {"run", "docs", "--affected", "main"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(dir.read("ran.log"), "docs\n");
  EXPECT_EQ(out.err, "⚠ main and HEAD have no merge base: every task runs.\n");
}

TEST(AffectedE2e, AProjectBelowTheRepositoryRootSeesOnlyItsOwnChanges) {
  TempDir dir;
  const fs::path project = dir / "services/api";
  fs::create_directories(project);
  make_repository(project);
  // The inner repository has to go before the outer one adds its files; otherwise git would record
  // services/api as an embedded repository and not track the files in it.
  fs::remove_all(project / ".git");
  // No `work` branch is made here: HEAD is `main` itself, so the merge base is the commit just
  // made and only the uncommitted edits below count.
  git(dir.path(), {"init", "-q", "-b", "main"});
  git(dir.path(), {"add", "-A"});
  git(dir.path(), {"commit", "-q", "-m", "base"});
  // Below other/ this path looks just like lint's input src/app.py. Lint would run if changes were
  // matched without regard to the project's own directory, and other/vortan.toml tests the same
  // for the configuration.
  dir.write("other/src/app.py", "elsewhere\n");
  dir.write("other/vortan.toml", "# another project\n");
  std::string config = k_config;
  config.replace(config.find("echo docs"), 9, "echo docs ");
  dir.write("services/api/vortan.toml", config);
  RunOutput out = vortan(project, {"run", "test", "docs", "--affected", "main"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(testing::read_file(project / "ran.log"), "docs\n");
  EXPECT_TRUE(contains(out.out, "↳ affected: its definition changed")) << out.out;
  EXPECT_TRUE(contains(out.out, "⊘ lint (not affected)")) << out.out;
}

}  // namespace
}  // namespace vortan
