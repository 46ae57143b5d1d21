// What a task needs before it runs, through the real program: the pre-flight
// on a fresh tree where an upstream install or generator provides a program
// or an input, and the `env` and `cwd` task keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunOutput;
using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

RunOutput vortan_in(const fs::path& cwd, const std::vector<std::string>& args) {
  return testing::run_vortan(args, RunOptions{.cwd = cwd, .env = {}, .stdin_text = ""});
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A fake installer: creates `.venv/bin/tool`, which logs that it ran.
const std::string k_installer =
    "mkdir -p .venv/bin\n"
    "printf '#!/bin/sh\\necho tool ran >> tool.log\\n' > .venv/bin/tool\n"
    "chmod +x .venv/bin/tool\n";

// install → test on a fresh clone, with and without parallel workers: the
// program the install provides is checked when `test` starts.
TEST(PreflightE2e, InstallThenTestOnAFreshTree) {
  for (const char* workers : {"1", "2"}) {
    SCOPED_TRACE(workers);
    TempDir dir(Files{{"install.sh", k_installer},
                      {"vortan.toml",
                       "[tasks.install]\ncmd = \"sh install.sh\"\n"
                       "[tasks.test]\ncmd = \"tool\"\ndepends_on = [\"install\"]\n"
                       "[tasks.other]\ncmd = \"true\"\n"}});
    RunOutput result = vortan_in(dir.path(), {"run", "test", "other", "-j", workers});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_FALSE(contains(result.out, "Pre-flight validation failed")) << result.out;
    EXPECT_EQ(dir.read("tool.log"), "tool ran\n");
  }
}

// codegen declares the file test reads: it need not exist before the run.
TEST(PreflightE2e, CodegenThenTest) {
  TempDir dir(Files{{"vortan.toml",
                     "[tasks.codegen]\ncmd = \"mkdir -p gen && echo generated > gen/a_pb2.py\"\n"
                     "outputs = [\"gen/a_pb2.py\"]\n"
                     "[tasks.test]\ncmd = \"cat gen/a_pb2.py\"\ninputs = [\"gen/a_pb2.py\"]\n"
                     "depends_on = [\"codegen\"]\n"}});
  RunOutput result = vortan_in(dir.path(), {"run", "test", "-j", "1"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "generated\n")) << result.out;
}

// When the upstream task did not provide it after all, the task fails with
// the pre-flight's line before its command runs; a problem nothing upstream
// could mend is still reported before anything runs.
TEST(PreflightE2e, StillMissingWhenTheTaskStarts) {
  const std::string config =
      "[tasks.install]\ncmd = \"touch installed\"\n"
      "[tasks.codegen]\ncmd = \"true\"\noutputs = [\"gen/x.py\"]\n"
      "[tasks.test]\ncmd = \"tool; touch ran\"\ninputs = [\"gen/x.py\"]\n"
      "depends_on = [\"install\", \"codegen\"]\nhint = \"Run the installer\"\n"
      "[tasks.other]\ncmd = \"true\"\n";
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> args;
    std::vector<std::string> want;
    bool install_runs;
  };
  const Case cases[] = {
      {"sequential",
       "",
       {"run", "test"},
       {"✘ Task 'test' requires binary 'tool', but it was not found in PATH.\n",
        "✘ Task 'test' defined inputs 'gen/x.py', but this path is missing.\n",
        "Run the installer"},
       true},
      {"parallel",
       "",
       {"run", "test", "other", "-j", "2"},
       {"✘ Task 'test' requires binary 'tool', but it was not found in PATH.\n",
        "Run the installer"},
       true},
      {"a missing input nothing upstream declares",
       "[tasks.lint]\ncmd = \"true\"\ninputs = [\"nowhere.py\"]\ndepends_on = [\"install\"]\n",
       {"run", "test", "lint"},
       {"⚠️  Pre-flight validation failed:",
        "  ✘ Task 'lint' defined inputs 'nowhere.py', but this path is missing.\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(Files{{"vortan.toml", config + c.extra}});
    RunOutput result = vortan_in(dir.path(), c.args);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    for (const std::string& part : c.want) {
      EXPECT_TRUE(contains(result.out, part)) << part << "\n" << result.out;
    }
    EXPECT_EQ(fs::exists(dir / "installed"), c.install_runs);
    EXPECT_FALSE(fs::exists(dir / "ran"));
  }
}

// `env` reaches the command only, with ${...} expanded, and is part of the
// cache key; `cwd` is where the command runs while inputs stay relative to
// the root.
TEST(TaskKeysE2e, EnvAndCwd) {
  TempDir dir(Files{
      {"vortan.toml",
       "[vars]\nSETTINGS = \"app.settings.test\"\n"
       "[tasks.show]\n"
       "cmd = 'printf \"[%s][%s][%s]\\n\" \"$DJANGO_SETTINGS_MODULE\" \"$(basename \"$PWD\")\" "
       "\"$(cat settings.py)\"'\n"
       "env = { DJANGO_SETTINGS_MODULE = \"${SETTINGS}\" }\n"
       "cwd = \"backend\"\n"
       "inputs = [\"backend/settings.py\"]\n"
       "[tasks.plain]\ncmd = \"printenv DJANGO_SETTINGS_MODULE || echo unset-in-plain\"\n"},
      {"backend/settings.py", "S"}});
  // One worker: the commands write straight to standard output.
  RunOutput first = vortan_in(dir.path(), {"run", "show", "plain", "-j", "1"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "[app.settings.test][backend][S]\n")) << first.out;
  EXPECT_TRUE(contains(first.out, "unset-in-plain\n")) << first.out;

  RunOutput again = vortan_in(dir.path(), {"run", "show"});
  EXPECT_TRUE(contains(again.out, "show (cached)")) << again.out;

  // Another value of the variable is another result.
  RunOutput changed = vortan_in(dir.path(), {"run", "show", "-k", "SETTINGS=app.settings.ci"});
  EXPECT_TRUE(contains(changed.out, "[app.settings.ci][backend][S]\n")) << changed.out;

  RunOutput dry = vortan_in(dir.path(), {"run", "show", "--dry-run"});
  EXPECT_TRUE(contains(dry.out, "  [show] (in backend) printf")) << dry.out;
}

TEST(TaskKeysE2e, CwdMustBeADirectoryInsideTheProject) {
  TempDir outer(Files{{"outside/", ""}, {"app/file", ""}});
  fs::create_directory_symlink(outer / "outside", outer / "app/link");
  struct Case {
    const char* name;
    std::string cwd;
    std::string want;
  };
  const Case cases[] = {
      {"missing", "nope", "✘ Task 'x' runs in 'nope', but this directory is missing."},
      {"a file", "file", "✘ Task 'x' runs in 'file', but this directory is missing."},
      {"a link out of the project", "link",
       "✘ Task 'x' runs in 'link', but this directory leads outside the project."},
      {"above the root", "../outside",
       "✗ Task 'x' sets cwd '../outside' outside the project; it must be a directory inside it."},
      {"absolute", "/tmp",
       "✗ Task 'x' sets cwd '/tmp' outside the project; it must be a directory inside it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outer.write("app/vortan.toml", "[tasks.x]\ncmd = \"touch ran\"\ncwd = \"" + c.cwd + "\"\n");
    RunOutput result = vortan_in(outer / "app", {"run", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, c.want)) << result.out;
    EXPECT_FALSE(fs::exists(outer / "outside/ran"));
    EXPECT_FALSE(fs::exists(outer / "app/ran"));
  }
}

}  // namespace
}  // namespace vortan
