// Configuration through the real program: load errors as `vortan tasks`
// reports them, `vortan graph` output, discovery from a subdirectory and the
// per-user configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::RunOptions;
using testing::RunOutput;
using ::testing::StartsWith;
using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// Takes any path and optional environment changes, where `nullopt` stands for a variable that is
// to be absent. Standard input is given as empty text, so no test depends on the terminal that the
// test runner was started from.
RunOutput vortan_in(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
  return testing::run_vortan(args, RunOptions{.cwd = cwd, .env = std::move(env), .stdin_text = ""});
}

// Feeds one faulty file per row to `vortan tasks` and compares the whole error. Standard output
// must stay empty, in contrast to the errors on a missing configuration below, which appear there
// after "✗".
TEST(ConfigE2e, LoadErrorsArePrintedOnStandardErrorWithStatusOne) {
  // The first bracket stands in column 5, after "a = ", so the 257th stands in column 261, the
  // position that the error must name. With 100000 of them, a parser that went down without a
  // limit would risk running out of stack.
  const std::string nested = "a = " + std::string(100000, '[') + "\n";
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::string want_err;  // after "Error: "; a trailing '*' matches any rest
  };
  const Case cases[] = {
      {"missing cmd", "vortan.toml", "[tasks.fmt]\ncmd = \"black .\"\n\n[tasks.lint]\n",
       "missing field `cmd` for key `tasks.lint` at line 4 column 1 in {dir}/vortan.toml"},
      {"exit code out of range", "vortan.toml",
       "[tasks.t]\ncmd = \"pytest\"\nallow_exit_codes = [0, 3000000000]\n",
       "invalid value: integer `3000000000`, expected i32 for key `tasks.t.allow_exit_codes` at "
       "line 3 column 24 in {dir}/vortan.toml"},
      {"var not a string", "pyproject.toml", "[tool.vortan.tasks]\n[tool.vortan.vars]\nN = 1\n",
       "invalid type: integer `1`, expected a string for key `tool.vortan.vars.N` at line 3 "
       "column 5 in {dir}/pyproject.toml"},
      {"syntax error", "vortan.toml", "[tasks.a]\ncmd = \"x\"\ncmd = \"y\"\n",
       "TOML parse error at line 3, column 7 in {dir}/vortan.toml: *"},
      {"nesting too deep", "vortan.toml", nested,
       "TOML parse error at line 1, column 261 in {dir}/vortan.toml: nesting deeper than 256 "
       "levels"},
      {"not UTF-8", "vortan.toml", "[tasks.a]\ncmd = \"\xe2\x28\xa1\"\n",
       "stream did not contain valid UTF-8"},
      {"a directory named pyproject.toml", "pyproject.toml/", "", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(Files{{c.file, c.text}});
    auto result = vortan_in(dir.path(), {"tasks"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    std::string want = "Error: " + c.want_err;
    // The directory's path is known only at run time, so it is filled in here. The 5 is the length
    // of "{dir}", and one replacement is enough because no row holds it twice.
    if (auto at = want.find("{dir}"); at != std::string::npos) {
      want.replace(at, 5, dir.path().string());
    }
    // The star has to be removed before the prefix is compared. Without it the text must match to
    // the end, including the closing newline.
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_THAT(result.err, StartsWith(want));
    } else {
      EXPECT_EQ(result.err, want + "\n");
    }
  }
}

TEST(ConfigE2e, UserErrorsArePrintedOnStandardOutput) {
  // A pyproject.toml without [tool.vortan] and nothing beside it.
  TempDir project(Files{{"pyproject.toml", "[project]\nname = \"app\"\n"}});
  // A pyproject.toml without the section, and with no other project file found, gets a message of
  // its own that names the section, instead of the general one at the end of this test.
  auto missing = vortan_in(project.path(), {"tasks"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "✗ Missing [tool.vortan] section in pyproject.toml\n");
  EXPECT_EQ(missing.err, "");

  // With a vortan.toml beside it, that file is the configuration.
  project.write("vortan.toml", "[tasks.a]\ncmd = \"a\"\n");
  auto beside = vortan_in(project.path(), {"tasks"});
  EXPECT_EQ(beside.status, 0) << beside.out;
  EXPECT_NE(beside.out.find("No description provided."), std::string::npos) << beside.out;

  TempDir empty;
  // The last check needs a place with no project in any directory above it, which depends on the
  // machine. The loop ends at the root, which is its own parent. Skipping here keeps the results
  // of the checks already made.
  for (auto p = empty.path(); p != p.parent_path(); p = p.parent_path()) {
    if (std::filesystem::exists(p / "pyproject.toml") ||
        std::filesystem::exists(p / "vortan.toml")) {
      GTEST_SKIP() << "an ancestor of the temporary directory holds a project file";
    }
  }
  auto none = vortan_in(empty.path(), {"graph"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out,
            "✗ No Vortan configuration found. \nPlease create a vortan.toml or add [tool.vortan] "
            "to your pyproject.toml.\n");
}

// A misspelt key loads as before and is flagged once on standard error, for
// every command that loads the configuration; standard output is unchanged.
// (The doctor makes it a failed check of its report instead.)
TEST(ConfigE2e, UnknownKeysAreFlaggedOnStandardError) {
  // The misspelt key is ignored after this warning. Its value names a task `x` that does not
  // exist, yet `graph` and `run` succeed, which shows that it was not taken as a dependency.
  const std::string warning =
      "⚠ Unknown key 'depend_on' in task 'lint' (did you mean 'depends_on'?)\n";
  TempDir clean(Files{{"vortan.toml", "[tasks.lint]\ncmd = \"true\"\n"}});
  TempDir misspelt(Files{{"vortan.toml", "[tasks.lint]\ncmd = \"true\"\ndepend_on = [\"x\"]\n"}});
  for (const char* command : {"tasks", "graph"}) {
    SCOPED_TRACE(command);
    // The same command on a correctly spelt project supplies the expected output, so the test does
    // not repeat the texts of `tasks` and `graph`. The warning must be the one difference.
    auto want = vortan_in(clean.path(), {command});
    auto got = vortan_in(misspelt.path(), {command});
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err + warning);
  }
  auto run = vortan_in(misspelt.path(), {"run", "lint"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, warning);
}

// Only tasks that no other task depends on start a tree: `Docs` and `test`. The capital puts
// `Docs` first. `lint` has a sibling after it, so the line "│" runs down past its child `format`;
// `typecheck` is last and gets the corner.
TEST(ConfigE2e, GraphFromASubdirectoryDrawsTheProjectsTrees) {
  TempDir dir({{"vortan.toml", R"(
[tasks.test]
cmd = "pytest"
depends_on = ["lint", "typecheck"]

[tasks.lint]
cmd = "ruff check ."
depends_on = ["format"]

[tasks.format]
cmd = "black ."

[tasks.typecheck]
cmd = "mypy ."

[tasks.Docs]
cmd = "mkdocs build"
)"},
               {"src/app/", ""}});
  auto result = vortan_in(dir / "src/app", {"graph"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "ℹ Task Dependency Graph:\n"
            "└── Docs\n"
            "└── test\n"
            "    ├── lint\n"
            "    │   └── format\n"
            "    └── typecheck\n");
}

// The graph is drawn only of a configuration a run would accept.
TEST(ConfigE2e, GraphRefusesWhatRunRefuses) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  };
  // In the second row each task depends on the other, so neither could start a tree. Drawing from
  // the roots would leave an empty graph, and the cycle has to be reported instead.
  const Case cases[] = {
      {"an unknown dependency", "[tasks.a]\ncmd = \"a\"\ndepends_on = [\"ghost\"]\n",
       "✗ Task 'a' depends on unknown task 'ghost'\n"},
      {"every task on a cycle",
       "[tasks.a]\ncmd = \"a\"\ndepends_on = [\"b\"]\n[tasks.b]\ncmd = \"b\"\ndepends_on = "
       "[\"a\"]\n",
       "✗ Circular dependency detected at task 'a'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(Files{{"vortan.toml", c.config}});
    auto result = vortan_in(dir.path(), {"graph"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.want);
  }
}

TEST(ConfigE2e, PerUserTasksJoinTheProjectsAndAreReplacedByThem) {
  // Two user files with different task names, so the graph shows which one was read. The user's
  // `app` depends on `mine`; if the two definitions of `app` were merged field by field, `mine`
  // would appear below `app` and not as a tree of its own.
  TempDir user({{"xdg/vortan/vortan.toml",
                 "[tasks.mine]\ncmd = \"echo mine\"\n[tasks.app]\ncmd = \"user\"\ndepends_on = "
                 "[\"mine\"]\n"},
                {"home/.config/vortan/vortan.toml", "[tasks.fromhome]\ncmd = \"h\"\n"}});
  TempDir dir(Files{{"vortan.toml", "[tasks.app]\ncmd = \"serve\"\n"}});

  auto xdg = vortan_in(dir.path(), {"graph"}, {{"XDG_CONFIG_HOME", (user / "xdg").string()}});
  EXPECT_EQ(xdg.status, 0) << xdg.err;
  // The project's `app` replaced the user's whole, dependency included.
  EXPECT_EQ(xdg.out, "ℹ Task Dependency Graph:\n└── app\n└── mine\n");

  // With XDG_CONFIG_HOME absent, the file is looked for under .config in the home directory.
  // `fromhome` now appears and `mine` does not.
  auto home = vortan_in(dir.path(), {"graph"},
                        {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", (user / "home").string()}});
  EXPECT_EQ(home.status, 0) << home.err;
  EXPECT_EQ(home.out, "ℹ Task Dependency Graph:\n└── app\n└── fromhome\n");

  // Overwrites the user's file with an unclosed table header. A broken per-user file must not stop
  // work in a project: the status stays 0 and the graph holds the project's own task alone.
  user.write("xdg/vortan/vortan.toml", "[tasks.broken\n");
  auto broken = vortan_in(dir.path(), {"graph"}, {{"XDG_CONFIG_HOME", (user / "xdg").string()}});
  EXPECT_EQ(broken.status, 0) << broken.err;
  EXPECT_EQ(broken.out, "ℹ Task Dependency Graph:\n└── app\n");
}

}  // namespace
}  // namespace vortan
