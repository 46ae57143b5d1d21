// `vortan run --audit`: each command runs traced and what it read or wrote
// that its inputs and outputs do not say is named under its report; strict
// mode fails such a task and keeps it out of the cache. The portable build
// has no tracer and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tracer.h"
#include "require_nginx.h"
#include "testing/nginx_server.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::RunOutput;
using testing::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest makes a new fixture for each test, so the cache directory starts empty and then
// serves each `run` of that test. Steps within a test therefore depend on their order: what an
// earlier run stored can be a hit for a later one.
class AuditE2e : public ::testing::Test {
 protected:
  RunOutput run(const TempDir& dir, std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), "run");
    testing::RunOptions options;
    options.cwd = dir.path();
    // The cache path is set after the caller's map is taken over and so replaces any value given
    // there. VORTAN_AUDIT is only filled in where the caller left it out, which lets a test choose
    // the mode through the environment.
    options.env = std::move(env);
    options.env["XDG_CACHE_HOME"] = (cache_ / "cache").string();
    // A developer's own setting never reaches the test.
    options.env.try_emplace("VORTAN_AUDIT", std::nullopt);
    return testing::run_vortan(args, options);
  }
  TempDir cache_;
};

// The command reads two files and the inputs cover only src/, so setup.cfg is the one undeclared
// read. The text ends inside the lint table, so a key appended to it, such as `audit_ignore`,
// still belongs to lint.
const char* const k_lint =
    "[tasks.lint]\n"
    "cmd = \"cat src/a.py setup.cfg > /dev/null\"\n"
    "inputs = [\"src/\"]\n";

TEST_F(AuditE2e, AReadTheInputsDoNotSelectIsNamedAndStrictFailsIt) {
  if (!platform::tracer_built_in()) {
    GTEST_SKIP() << "no tracer in this build";
  }
  TempDir dir({{"vortan.toml", k_lint}, {"src/a.py", "x\n"}, {"setup.cfg", "[flake8]\n"}});
  const std::string line = "⚠ lint read setup.cfg, which its inputs do not select\n";

  // Strict mode goes first, while the cache is still empty. Had the warning run come before it,
  // there would already be a stored result for the same task.
  RunOutput strict = run(dir, {"lint", "--audit=strict"});
  EXPECT_EQ(strict.status, 1) << strict.out << strict.err;
  EXPECT_TRUE(contains(strict.out, line)) << strict.out;
  EXPECT_TRUE(contains(strict.out, "✗ lint failed the audit")) << strict.out;
  // Nothing was stored: the same run runs (and fails) again.
  RunOutput again = run(dir, {"lint"}, {{"VORTAN_AUDIT", "strict"}});
  // This time the mode comes from the environment, without a flag. A stored result from the run
  // before would have shown up here as "(cached)".
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_FALSE(contains(again.out, "(cached)")) << again.out;

  // Warn mode reports the same read but lets the task succeed, and its result is stored; the next
  // run relies on that hit.
  RunOutput warned = run(dir, {"lint", "--audit"});
  EXPECT_EQ(warned.status, 0) << warned.out << warned.err;
  EXPECT_TRUE(contains(warned.out, "✔ lint (ok)\n" + line)) << warned.out;
  // A hit ran nothing, so there is nothing to audit.
  RunOutput cached = run(dir, {"lint", "--audit"});
  EXPECT_TRUE(contains(cached.out, "✔ lint (cached)\n")) << cached.out;
  EXPECT_FALSE(contains(cached.out, "⚠")) << cached.out;
  // Without --audit nothing is traced or said.
  RunOutput plain = run(dir, {"lint", "--force"});
  // --force makes the command really run again. Without it the stored result would be used, and a
  // missing warning would prove nothing about the audit being off.
  EXPECT_FALSE(contains(plain.out, "⚠")) << plain.out;

  // audit_ignore silences it.
  dir.write("vortan.toml", std::string(k_lint) + "audit_ignore = [\"*.cfg\"]\n");
  // The same command failed in this mode at the start of the test; now the pattern covers
  // setup.cfg, so the task passes.
  RunOutput ignored = run(dir, {"lint", "--audit=strict"});
  EXPECT_EQ(ignored.status, 0) << ignored.out;
  EXPECT_FALSE(contains(ignored.out, "⚠")) << ignored.out;
}

TEST_F(AuditE2e, WritesProgramsAndPythonProcessesAreFollowed) {
  if (!platform::tracer_built_in()) {
    GTEST_SKIP() << "no tracer in this build";
  }
  if (std::system("command -v gcc > /dev/null") != 0) {
    GTEST_SKIP() << "no C compiler";
  }
  // Each task covers one case: build writes one file inside its outputs and one outside, inside
  // stays within them, opaque runs a program that cannot be traced, and py reads three undeclared
  // files. The script opens those relative to a directory descriptor, in a forked child, and from
  // a new interpreter started after a change of directory, where "execd.txt" means conf/execd.txt.
  TempDir dir(
      {{"vortan.toml",
        "[tasks.build]\n"
        "cmd = \"mkdir -p build dist && echo b > build/out.txt && echo e > dist/extra.txt\"\n"
        "outputs = [\"build/\"]\n"
        "[tasks.inside]\n"
        "cmd = \"mkdir -p out && echo b > out/one.txt\"\n"
        "outputs = [\"out/\"]\n"
        "[tasks.opaque]\n"
        "cmd = \"./tools/sreader\"\n"
        "[tasks.py]\n"
        "cmd = \"python3 src/run.py\"\n"
        "inputs = [\"src/\"]\n"},
       {"src/run.py",
        "import os, subprocess, sys\n"
        "d = os.open('conf', os.O_RDONLY | os.O_DIRECTORY)\n"
        "os.close(os.open('at.txt', os.O_RDONLY, dir_fd=d))\n"
        "if os.fork() == 0:\n"
        "    open('conf/forked.txt').read(); os._exit(0)\n"
        "os.wait()\n"
        "os.chdir('conf')\n"
        "subprocess.run([sys.executable, '-c', \"open('execd.txt').read()\"], "
        "check=True)\n"},
       {"conf/at.txt", "a"},
       {"conf/forked.txt", "f"},
       {"conf/execd.txt", "e"},
       {"reader.c",
        "#include <stdio.h>\n"
        "int main(void) { return fopen(\"reader.c\", \"r\") ? 0 : 1; }\n"}});
  // With -static the C library is part of the program and no dynamic loader takes part in starting
  // it; this is the kind of program the audit is expected to report as untraceable.
  std::string compile = "gcc -static -o '" + (dir / "tools/sreader").string() + "' '" +
                        (dir / "reader.c").string() + "'";
  // The compiler does not create the directory of its output file.
  std::filesystem::create_directories(dir / "tools");
  ASSERT_EQ(std::system(compile.c_str()), 0);

  RunOutput out = run(dir, {"build", "inside", "opaque", "py", "--audit", "-w", "1"});
  // The mode is warn, so the undeclared accesses below must not change the exit status.
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_TRUE(contains(out.out, "⚠ build wrote dist/extra.txt outside its outputs\n")) << out.out;
  EXPECT_FALSE(contains(out.out, "⚠ inside")) << out.out;
  EXPECT_TRUE(contains(out.out,
                       "⚠ opaque ran tools/sreader, which cannot be traced: what it reads is "
                       "unknown\n"))
      << out.out;
  // The program does open reader.c, but that was not observed. The report may only say that its
  // reads are unknown, not name one.
  EXPECT_FALSE(contains(out.out, "opaque read")) << out.out;
  // Three files were read outside src/: conf/at.txt, conf/forked.txt and conf/execd.txt. One is
  // named and the other two are counted, hence "+2 more"; a lower number means that one of the
  // three ways of opening was missed.
  EXPECT_TRUE(
      contains(out.out, "⚠ py read conf/at.txt, which its inputs do not select (+2 more)\n"))
      << out.out;
}

TEST_F(AuditE2e, WithoutATracerTheRunSaysSoOnceAndRunsUntraced) {
  // The condition is the reverse of the other tests': this one applies only to a build that lacks
  // the tracer.
  if (platform::tracer_built_in()) {
    GTEST_SKIP() << "this build has the tracer";
  }
  // A second task is needed to tell a notice given once per run from one given per task.
  TempDir dir({{"vortan.toml", std::string(k_lint) + "[tasks.two]\ncmd = \"true\"\n"},
               {"src/a.py", "x\n"},
               {"setup.cfg", "[flake8]\n"}});
  RunOutput out = run(dir, {"lint", "two", "--audit=strict"});
  // Lint still reads setup.cfg, yet strict mode does not fail it, because without a trace there is
  // no finding to fail it on.
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  std::string notice = "--audit cannot trace commands here";
  ASSERT_TRUE(contains(out.err, notice)) << out.err;
  // The first and the last occurrence are at the same position, so the notice appears exactly
  // once.
  EXPECT_EQ(out.err.find(notice), out.err.rfind(notice));
  EXPECT_FALSE(contains(out.out, "⚠ lint read")) << out.out;

  // An auto task is never cached here.
  dir.write("vortan.toml", "[tasks.gen]\ncmd = \"true\"\ninputs = [\"auto\"]\n");
  // The second round is the real check: a result stored by the first would make it print
  // "(cached)" in place of "(ok)".
  for (int i = 0; i < 2; ++i) {
    RunOutput gen = run(dir, {"gen"});
    EXPECT_EQ(gen.status, 0) << gen.out << gen.err;
    EXPECT_TRUE(contains(gen.out, "✔ gen (ok)\n")) << gen.out;
    EXPECT_TRUE(contains(gen.out + gen.err, "needs the tracer")) << gen.out << gen.err;
  }
}

TEST_F(AuditE2e, AnUnknownModeIsRefused) {
  TempDir dir({{"vortan.toml", k_lint}, {"src/a.py", "x\n"}, {"setup.cfg", "x\n"}});
  // A bad value must end the run with an error that quotes it, not fall back to one of the known
  // modes.
  RunOutput out = run(dir, {"lint"}, {{"VORTAN_AUDIT", "loud"}});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(contains(out.out + out.err,
                       "VORTAN_AUDIT must be \"warn\", \"strict\" or \"off\", not \"loud\""))
      << out.out << out.err;
}

}  // namespace
}  // namespace vortan

namespace vortan {
namespace {

// `inputs = ["auto"]`: keyed on what the last traced run read.
TEST_F(AuditE2e, AutoInputsKeyATaskOnWhatItRead) {
  if (!platform::tracer_built_in()) {
    GTEST_SKIP() << "no tracer in this build";
  }
  // The quotes pass through C++, TOML and the shell before Python sees them. The command imports
  // mod from pkg/ and reads conf/a.txt; conf/unread.txt sits beside it and is never opened, which
  // the steps below use to tell files read from files merely present.
  TempDir dir({{"vortan.toml",
                "[tasks.gen]\n"
                "cmd = \"python3 -c 'import sys; sys.path.insert(0, \\\"pkg\\\"); import mod; "
                "open(\\\"conf/a.txt\\\").read()'\"\n"
                "inputs = [\"auto\"]\n"},
               {"pkg/mod.py", "X = 1\n"},
               {"conf/a.txt", "a\n"},
               {"conf/unread.txt", "u\n"}});
  // --explain adds the line naming the changed file under a task that runs again; the checks below
  // match on it.
  auto gen = [&] { return run(dir, {"gen", "--explain"}); };
  RunOutput first = gen();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "✔ gen (ok)\n")) << first.out;
  // The first run recorded what it read, and none of that has changed, so the second is a hit.
  EXPECT_TRUE(contains(gen().out, "✔ gen (cached)\n"));
  dir.write("conf/unread.txt", "changed\n");
  // A key made from the whole conf/ directory would miss here.
  EXPECT_TRUE(contains(gen().out, "✔ gen (cached)\n"));
  dir.write("conf/a.txt", "b\n");
  RunOutput read_changed = gen();
  EXPECT_TRUE(contains(read_changed.out, "✔ gen (ok)\n  ↳ conf/a.txt changed\n"))
      << read_changed.out;
  // The run after the change has stored its result under the new content, so the task settles
  // again.
  EXPECT_TRUE(contains(gen().out, "✔ gen (cached)\n"));
  // Python now imports from its bytecode, checking only the source's
  // metadata; a change to the source still runs the task.
  dir.write("pkg/mod.py", "X = 2\n");
  // "X = 2" is as long as "X = 1", so the file's size alone would not give the change away.
  RunOutput import_changed = gen();
  EXPECT_TRUE(contains(import_changed.out, "✔ gen (ok)\n  ↳ pkg/mod.py changed\n"))
      << import_changed.out;
}

TEST_F(AuditE2e, AnAutoTaskRunningAnUntraceableProgramIsNeverCached) {
  if (!platform::tracer_built_in()) {
    GTEST_SKIP() << "no tracer in this build";
  }
  if (std::system("command -v gcc > /dev/null") != 0) {
    GTEST_SKIP() << "no C compiler";
  }
  // The program opens no file of the project, so the only reason not to store its result is that
  // it cannot be traced.
  TempDir dir({{"vortan.toml", "[tasks.opaque]\ncmd = \"./sreader\"\ninputs = [\"auto\"]\n"},
               {"reader.c", "int main(void) { return 0; }\n"}});
  std::string compile =
      "gcc -static -o '" + (dir / "sreader").string() + "' '" + (dir / "reader.c").string() + "'";
  ASSERT_EQ(std::system(compile.c_str()), 0);
  // No --audit is given: `auto` inputs need the trace by themselves. Both rounds must run the
  // command and repeat the reason.
  for (int i = 0; i < 2; ++i) {
    RunOutput out = run(dir, {"opaque"});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_TRUE(contains(out.out, "✔ opaque (ok)\n")) << out.out;
    EXPECT_TRUE(contains(out.out + out.err, "opaque runs sreader, which cannot be traced"))
        << out.out << out.err;
  }
}

// A fresh checkout has no record of what an `auto` task read: the shared
// cache's manifest lists the sets earlier runs read, and the one that
// matches here is restored without running.
TEST_F(AuditE2e, AFreshCheckoutRestoresAnAutoTaskThroughTheManifest) {
  if (!platform::tracer_built_in()) {
    GTEST_SKIP() << "no tracer in this build";
  }
  testing::NginxServer server;
  REQUIRE_NGINX(server);
  TempDir shared;
  // The log lies outside both checkouts and is named by an absolute path, so it counts real runs
  // of the command wherever they happen.
  const std::string log = (shared / "runs.log").string();
  const std::string config = "[tasks.gen]\ncmd = \"cat conf/a.txt > out.txt; echo ran >> '" + log +
                             "'\"\ninputs = [\"auto\"]\noutputs = [\"out.txt\"]\n";
  // Both checkouts hold the same configuration and the same input; only their directories differ,
  // and that must not prevent a match.
  TempDir writer({{"vortan.toml", config}, {"conf/a.txt", "a\n"}});
  TempDir reader({{"vortan.toml", config}, {"conf/a.txt", "a\n"}});
  auto gen = [&](const TempDir& dir, const char* mode) {
    // The server is the same for both, but the mode differs: the writer may fill the shared cache
    // while the reader only takes from it.
    return run(dir, {"gen", "--explain"},
               {{"VORTAN_REMOTE_CACHE", server.url()}, {"VORTAN_REMOTE_CACHE_MODE", mode}});
  };
  // Each run of the command appends one line, so the number of newlines is the number of runs.
  auto runs = [&] {
    std::string text = testing::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  RunOutput first = gen(writer, "read-write");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(runs(), 1);

  RunOutput restored = gen(reader, "read");
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_TRUE(contains(restored.out, "✔ gen (cached)")) << restored.out << restored.err;
  // The count still being 1 shows that the hit did not come from running the command again. The
  // file checked next was therefore restored, not produced here.
  EXPECT_EQ(runs(), 1) << "the command ran in the fresh checkout";
  EXPECT_EQ(reader.read("out.txt"), "a\n");
  // What it read is now known here too.
  server.stop();
  // With the server stopped, this hit can only rest on what the restore left behind locally.
  EXPECT_TRUE(contains(gen(reader, "read").out, "✔ gen (cached)"));
  reader.write("conf/a.txt", "b\n");
  RunOutput changed = gen(reader, "read");
  // The command has not run in this checkout before, so naming conf/a.txt as the cause requires
  // the set of files read to have come with the restored result. The second line in the log then
  // confirms a real run.
  EXPECT_TRUE(contains(changed.out, "✔ gen (ok)\n  ↳ conf/a.txt changed")) << changed.out;
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace vortan
