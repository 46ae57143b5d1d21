/*
 * Runs real shell commands under the tracer and checks which files its report says they read,
 * wrote, listed or looked for in vain. SetUp installs the tracer library into a temporary cache,
 * and the helper `run` starts a recorder with it, spawns the shell in a temporary project
 * directory, waits, then collects and parses the report. The tests look paths up in the parsed
 * summary, and most print the raw report when an expectation fails. The helper can also leave the
 * tracer out, which gives a baseline to compare with.
 */
#include "platform/tracer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/trace_report.h"
#include "testing/temp_dir.h"
#include "testing/wait_child.h"

namespace vortan::platform {
namespace {

// The exit code stays -1 until the child has been waited for.
struct TracedRun {
  int exit_code = -1;
  std::string report;
  TraceSummary summary;
};

class TracerTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here also keeps the test body from running, so the tests can rely
  // on `library_` being set.
  void SetUp() override {
    if (!tracer_built_in()) {
      GTEST_SKIP() << "no tracer in this build";
    }
    Env env{{"XDG_CACHE_HOME", (cache_ / "cache").string()}};
    auto library = install_tracer(env);
    ASSERT_TRUE(library.has_value()) << library.error().message;
    library_ = library.value();
  }

  // Runs `command` through sh in the project directory, traced (or not).
  TracedRun run(const std::string& command, bool traced = true) {
    TracedRun out;
    auto recorder = TraceRecorder::start(library_);
    EXPECT_TRUE(recorder.has_value());
    std::vector<std::string> environment = environment_with("PATH", std::getenv("PATH"));
    // An untraced run still starts a recorder and collects from it, but its child gets neither the
    // variables nor the descriptor.
    if (traced) {
      for (const auto& [name, value] : recorder.value().environment("")) {
        environment.push_back(name + "=" + value);
      }
    }
    SpawnOptions options{.program = "/bin/sh",
                         .args = {"-c", command},
                         .environment = environment,
                         .search_path = "",
                         .output = ChildOutput::Inherit,
                         .directory = project_.path().string()};
    if (traced) {
      options.passed_fd = recorder.value().descriptor();
      options.passed_as = k_trace_descriptor;
    }
    auto child = spawn(options);
    EXPECT_TRUE(child.has_value());
    // The wait has to come before `collect`, so that the shell has finished when the report is
    // read.
    auto status = testing::wait_blocking(child.value().pid);
    EXPECT_TRUE(status.has_value());
    out.exit_code = exit_code_of(status.value());
    out.report = recorder.value().collect().value();
    out.summary = read_trace_report(out.report, "/bin/sh");
    return out;
  }

  // The lookup in `used` compares whole strings, so this must spell a path just as the report
  // does.
  std::string at(const std::string& relative) { return (project_.path() / relative).string(); }

  // A path that is absent from the summary counts as unused, the same as one present without the
  // flag.
  bool used(const TracedRun& run, const std::string& relative, bool PathUse::*flag) {
    auto found = run.summary.paths.find(at(relative));
    return found != run.summary.paths.end() && found->second.*flag;
  }

  testing::TempDir cache_;
  testing::TempDir project_;
  std::filesystem::path library_;
};

// SetUp has already installed once into this cache directory, so this is the second install and
// must give the same path.
TEST_F(TracerTest, IsWrittenOnceAndReused) {
  Env env{{"XDG_CACHE_HOME", (cache_ / "cache").string()}};
  auto again = install_tracer(env);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), library_);
  EXPECT_TRUE(std::filesystem::is_regular_file(library_));
}

TEST_F(TracerTest, SeesPythonAcrossOpenatChdirForkAndExec) {
  project_.write("conf/a.txt", "a");
  project_.write("conf/b.txt", "b");
  project_.write("sub/c.txt", "c");
  project_.write("forked.txt", "f");
  project_.write("execd.txt", "e");
  project_.write("mod.py", "X = 1\n");
  // Relative names must be resolved as the kernel would: `b.txt` against the descriptor of `conf`,
  // and `c.txt` against `sub` after the chdir.
  project_.write(
      "script.py",
      "import os, subprocess, sys, py_compile\n"
      "open('conf/a.txt').read()\n"
      "d = os.open('conf', os.O_RDONLY | os.O_DIRECTORY)\n"
      "os.close(os.open('b.txt', os.O_RDONLY, dir_fd=d))\n"
      "os.listdir('conf')\n"
      "os.path.exists('nowhere.cfg')\n"
      "with open('out.txt', 'w') as f: f.write('x')\n"
      "py_compile.compile('mod.py')\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    open('forked.txt').read(); os._exit(0)\n"
      "os.waitpid(pid, 0)\n"
      "subprocess.run([sys.executable, '-c', \"open('execd.txt').read()\"], check=True)\n"
      "os.chdir('sub'); open('c.txt').read()\n");
  TracedRun traced = run("python3 script.py");
  // `check=True` turns a failure of the second interpreter into a non-zero exit here.
  ASSERT_EQ(traced.exit_code, 0) << traced.report;
  EXPECT_TRUE(traced.summary.untraceable.empty()) << traced.report;
  EXPECT_EQ(traced.summary.damaged_lines, 0U);
  for (const char* read : {"script.py", "conf/a.txt", "conf/b.txt", "forked.txt", "execd.txt",
                           "sub/c.txt", "mod.py"}) {
    EXPECT_TRUE(used(traced, read, &PathUse::read)) << read << "\n" << traced.report;
  }
  EXPECT_TRUE(used(traced, "conf", &PathUse::listed)) << traced.report;
  EXPECT_TRUE(used(traced, "nowhere.cfg", &PathUse::probed_missing)) << traced.report;
  EXPECT_TRUE(used(traced, "out.txt", &PathUse::written));
  // CPython writes its .pyc through the C library's fortified open.
  bool pyc_written =
      std::any_of(traced.summary.paths.begin(), traced.summary.paths.end(), [&](const auto& entry) {
        // Only a prefix is compared, because the rest of the name depends on the interpreter's
        // version.
        return entry.first.starts_with(at("__pycache__/mod.")) && entry.second.written;
      });
  EXPECT_TRUE(pyc_written) << traced.report;
}

TEST_F(TracerTest, LeavesResultsAndOutputUnchanged) {
  project_.write("a.txt", "hello\n");
  const std::string command =
      "cat a.txt > copy.txt; ls missing 2> err.txt; echo $? > status.txt; "
      "python3 -c 'import os\ntry: os.stat(\"nope\")\nexcept OSError as e: print(e.errno)' "
      "> errno.txt";
  TracedRun plain = run(command, false);
  // These must be read before the traced run, which overwrites the same four files.
  std::string plain_files =
      testing::read_file(project_ / "copy.txt") + testing::read_file(project_ / "err.txt") +
      testing::read_file(project_ / "status.txt") + testing::read_file(project_ / "errno.txt");
  TracedRun traced = run(command);
  std::string traced_files =
      testing::read_file(project_ / "copy.txt") + testing::read_file(project_ / "err.txt") +
      testing::read_file(project_ / "status.txt") + testing::read_file(project_ / "errno.txt");
  EXPECT_EQ(plain.exit_code, traced.exit_code);
  EXPECT_EQ(plain_files, traced_files);
  // 2 is ENOENT. The fixed value catches an errno that is wrong in both runs alike.
  EXPECT_EQ(testing::read_file(project_ / "errno.txt"), "2\n");
  // Shows that the second run really was traced; otherwise equal results would prove nothing.
  EXPECT_FALSE(traced.report.empty());
}

TEST_F(TracerTest, ACommandThatTakesTheDescriptorGetsNoReportLines) {
  project_.write("a.txt", "a");
  // The command puts a file of its own where the report was, then closes it:
  // the report goes on through the owner's entry and the file stays clean.
  TracedRun traced =
      run("python3 -c \"import os\n"
          "fd = os.open('mine.txt', os.O_WRONLY | os.O_CREAT)\n"
          "os.dup2(fd, 1000); open('a.txt').read(); os.close(1000); open('a.txt').read()\"");
  ASSERT_EQ(traced.exit_code, 0);
  // The command itself writes nothing to this file, so any byte in it would be a report line.
  EXPECT_EQ(testing::read_file(project_ / "mine.txt"), "");
  // Both opens of `a.txt` come after the dup2, so this entry cannot date from before the
  // descriptor was taken.
  EXPECT_TRUE(used(traced, "a.txt", &PathUse::read)) << traced.report;
}

// A static program runs without the dynamic loader, and `env -i` drops the variables that `run`
// adds.
TEST_F(TracerTest, StaticAndEnvironmentClearedProgramsAreUntraceable) {
  if (std::system("command -v gcc > /dev/null") != 0) {
    GTEST_SKIP() << "no C compiler";
  }
  project_.write("reader.c",
                 "#include <stdio.h>\n"
                 "int main(void) { FILE* f = fopen(\"secret.txt\", \"r\"); return f ? 0 : 1; }\n");
  project_.write("secret.txt", "s");
  // Joined with `&&`, so a failure of either compilation fails the assertion below.
  std::string compile = "gcc -static -o '" + at("sreader") + "' '" + at("reader.c") + "' && " +
                        "gcc -o '" + at("dreader") + "' '" + at("reader.c") + "'";
  ASSERT_EQ(std::system(compile.c_str()), 0);

  // The control case: the same source, dynamically linked, is traced in full.
  TracedRun dynamic = run("./dreader");
  EXPECT_EQ(dynamic.exit_code, 0);
  EXPECT_TRUE(dynamic.summary.untraceable.empty()) << dynamic.report;
  EXPECT_TRUE(used(dynamic, "secret.txt", &PathUse::read));

  TracedRun statically = run("./sreader");
  // The reader returns 0 only when `fopen` succeeded, so the file was opened even though the
  // report does not show it.
  EXPECT_EQ(statically.exit_code, 0);
  EXPECT_EQ(statically.summary.untraceable, std::vector<std::string>{at("sreader")})
      << statically.report;
  EXPECT_FALSE(used(statically, "secret.txt", &PathUse::read));

  TracedRun cleared = run("env -i ./dreader");
  // The list holds `dreader` alone, so the shell and `env` before it still count as traceable.
  EXPECT_EQ(cleared.summary.untraceable, std::vector<std::string>{at("dreader")}) << cleared.report;
}

}  // namespace
}  // namespace vortan::platform
