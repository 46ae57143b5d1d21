// `vortan doctor` on real project directories: the exact report, the cache
// directory it leaves behind, and status 1 when any check failed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunOutput;
using testing::TempDir;

// The space before the first newline is part of the output, and the reports are compared exactly.
const std::string k_header = "🩺 Vortan Doctor \n\n";
const std::string k_found = "ℹ Config found.\n";
// The path is shown relative to the project root, wherever the doctor was started.
const std::string k_cache_ok = "✔ Cache directory writable (.vortan/cache)\n";
// Every doctor below runs with this PATH, so that the interpreter the cache
// keys on without a venv is the system's.
const std::string k_path = "/usr/bin:/bin";

// The cache key line for a project without a venv: the python3 on `k_path`.
std::string system_python_key() {
  std::error_code error;
  // These must stay the directories of `k_path`, in the same order, since the first python3 found
  // is the one expected in the report. The link is resolved, so where python3 points to python3.11
  // the line names python3.11 and its real path.
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const fs::path real = fs::canonical(fs::path(dir) / "python3", error);
    // A missing or dangling python3 sets `error`, and the loop goes on with the next directory.
    if (!error && fs::is_regular_file(real)) {
      return "ℹ Cache key: " + real.filename().string() + " (" + real.string() +
             "), 0 installed distributions, no lockfiles\n";
    }
  }
  return "ℹ Cache key: no Python found, 0 installed distributions, no lockfiles\n";
}

// Built during static initialization, before the tests start, by looking at the machine's own
// files. The expected text therefore varies between machines but is fixed for one test run.
const std::string k_no_venv =
    "! Environment: No local .venv found (using system path)\n"
    "   💡 Tip: Running 'uv venv' or 'python -m venv .venv' can help isolate dependencies.\n" +
    system_python_key();
const std::string k_footer = "\nDoctor finished.\n";
// The needs check runs apart from the validity check: an invalid configuration can still get this
// line.
const std::string k_needs_ok = "✔ Task programs and inputs found\n";

// A chain in which test needs lint and lint needs format. The commands use `true` and `sh`, which
// the doctor has to find on `k_path`, so the check of task programs passes and the reports say "3
// tasks found".
const std::string k_three_tasks =
    "[tasks.format]\ncmd = \"true format\"\n"
    "[tasks.lint]\ncmd = \"true check\"\ndepends_on = [\"format\"]\n"
    "[tasks.test]\ncmd = \"sh -c true\"\ndepends_on = [\"lint\"]\n";

// PATH is pinned, so the lines about programs and Python do not depend on the PATH of whoever runs
// the tests.
RunOutput doctor(const fs::path& cwd) {
  RunOptions options;
  options.cwd = cwd;
  options.env["PATH"] = k_path;
  return testing::run_vortan({"doctor"}, options);
}

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(DoctorE2e, OutsideAnyProject) {
  TempDir dir;
  auto result = doctor(dir.path());
  EXPECT_EQ(result.status, 1);
  // Without a configuration the report ends after the suggestion: no further checks and no closing
  // line.
  EXPECT_EQ(result.out, k_header +
                            "✗ Vortan is not initialized in this directory.\n"
                            "   💡 Suggestion: Run 'vortan init' to create a configuration file.\n");
  EXPECT_EQ(result.err, "");
}

TEST(DoctorE2e, StartedInASubdirectoryChecksTheProjectRoot) {
  TempDir dir({{"vortan.toml", k_three_tasks}, {"src/app/", ""}});
  auto result = doctor(dir / "src/app");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, k_header + k_found + "✔ Configuration valid (3 tasks found)\n" +
                            k_needs_ok + k_cache_ok + k_no_venv + k_footer);
  EXPECT_TRUE(fs::is_directory(dir / ".vortan/cache"));
  // The cache belongs to the project root; starting in a subdirectory must not leave a second one
  // there.
  EXPECT_FALSE(fs::exists(dir / "src/app/.vortan"));
}

// A failed load ends the report at once: no further checks, no closing line.
TEST(DoctorE2e, LoadFailureStopsTheReport) {
  // The file counts as a configuration that was found, since it exists, but it has no section for
  // vortan, so loading fails.
  TempDir dir(Files{{"pyproject.toml", "[project]\nname = \"x\"\n"}});
  auto result = doctor(dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, k_header + k_found +
                            "✗ Failed to load configuration.\n"
                            "   → USER_ERROR: Missing [tool.vortan] section in pyproject.toml\n");
  // The cache check creates the directory, so its absence shows that the report stopped before
  // that check.
  EXPECT_FALSE(fs::exists(dir / ".vortan"));
}

// An invalid configuration is reported and its external inputs are not
// looked at, but the remaining checks still run.
TEST(DoctorE2e, InvalidConfigurationSkipsOnlyTheInputCheck) {
  TempDir dir(
      Files{{"vortan.toml",
             "[tasks.a]\ncmd = \"true\"\ninputs = [\"/etc/hosts\"]\ndepends_on = [\"nope\"]\n"}});
  auto result = doctor(dir.path());
  EXPECT_EQ(result.status, 1);
  // The unknown dependency is the fault here. The input /etc/hosts would bring a warning in a
  // valid configuration, and the exact comparison shows that it brings none.
  EXPECT_EQ(result.out, k_header + k_found +
                            "✗ Configuration has errors: USER_ERROR: Task 'a' depends on unknown "
                            "task 'nope'\n" +
                            k_needs_ok + k_cache_ok + k_no_venv + k_footer);
}

TEST(DoctorE2e, ReportsTaskCountAndExternalInputs) {
  // The project is a directory of its own, so that the places its inputs
  // name beside it can exist inside the temporary directory.
  TempDir outer(Files{{"app/data/", ""}, {"app2/data/", ""}, {"shared/", ""}});
  const fs::path project = outer / "app";
  // The real path is used because the inputs below are absolute and have to match the project root
  // as the doctor sees it, even when the temporary directory is reached through a link.
  const std::string root = fs::canonical(project).string();
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  };
  // With the root at /tmp/x/app, the input /tmp/x/app2/data begins with the same characters but
  // lies outside, so comparing plain text prefixes would miss it. The root itself and its data
  // directory are inside and bring no warning, and neither does the relative "../shared". Task b
  // is written first, yet the warnings come sorted by task name.
  const Case cases[] = {
      {"no tasks", "[tasks]\n", "✔ Configuration valid (0 tasks found)\n"},
      {"inputs in and out of the project",
       "[tasks.b]\ncmd = \"true\"\ninputs = [\"" + root + "2/data\", \"../shared\", \"" + root +
           "\", \"" + root + "/data\"]\n" +
           "[tasks.a]\ncmd = \"true\"\ninputs = [\"/etc/hosts\"]\n",
       "✔ Configuration valid (2 tasks found)\n"
       "   ⚠ Task 'a' uses external input '/etc/hosts'\n"
       "   ⚠ Task 'b' uses external input '" +
           root + "2/data'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outer.write("app/vortan.toml", c.config);
    auto result = doctor(project);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out,
              k_header + k_found + c.want + k_needs_ok + k_cache_ok + k_no_venv + k_footer);
  }
}

TEST(DoctorE2e, VirtualEnvironment) {
  // A venv without an interpreter: the PATH's python3 is not taken instead.
  const std::string k_empty_venv =
      "ℹ Cache key: no Python found, 0 installed distributions, no lockfiles\n";
  // Lives outside the loop, so the link target exists for all cases.
  TempDir elsewhere(Files{{"env/bin/", ""}});
  const std::string target = fs::canonical(elsewhere / "env/bin").string();
  struct Case {
    const char* name;
    std::string bin_link;  // empty: a real .venv/bin directory
    std::string want;      // with "{root}" for the project root
  };
  // The report shows where .venv/bin really leads: the directory itself, or the target of the
  // link. A dangling link counts as no venv at all, although .venv exists, and the key line then
  // falls back to the system's python3.
  const Case cases[] = {
      {"directory", "", "✔ Environment: Python .venv detected ({root}/.venv/bin)\n" + k_empty_venv},
      {"link resolved", target,
       "✔ Environment: Python .venv detected (" + target + ")\n" + k_empty_venv},
      {"dangling link", target + "/missing", k_no_venv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir({{"vortan.toml", k_three_tasks}, {".venv/", ""}});
    if (c.bin_link.empty()) {
      fs::create_directory(dir / ".venv/bin");
    } else {
      fs::create_symlink(c.bin_link, dir / ".venv/bin");
    }
    std::string want = c.want;
    // "{root}" is 6 characters long. The project directory is made anew for each case, so its path
    // can be filled in only here; wants without the placeholder stay as they are.
    if (auto at = want.find("{root}"); at != std::string::npos) {
      want.replace(at, 6, fs::canonical(dir.path()).string());
    }
    auto result = doctor(dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, k_header + k_found + "✔ Configuration valid (3 tasks found)\n" +
                              k_needs_ok + k_cache_ok + want + k_footer);
  }
}

// The environment the cache keys on, read from the venv as a run reads it,
// and a warning (not a failed check) when its Python is one pyproject.toml
// does not accept.
TEST(DoctorE2e, ShowsThePythonEnvironmentTheCacheKeysOn) {
  struct Case {
    const char* name;
    std::string cache_table;
    std::string requires_python;
    std::string want;  // with "{program}" for the interpreter's real path
  };
  // The pieces come from the files written below: the version from pyvenv.cfg, as the interpreter
  // is an empty shell script that could not tell it, the 2 from the two dist-info directories, and
  // the lockfile names in sorted order.
  const std::string key =
      "ℹ Cache key: Python 3.11.7 ({program}), 2 installed distributions, lockfiles: "
      "requirements-dev.txt, uv.lock\n";
  // 3.11.7 lies within ">=3.10, <3.12" and below ">=3.12", which brings the warning. A bound with
  // a pre-release, 3.12.0b1, is not judged, so there is no warning although 3.11.7 is lower. With
  // python_env = false the key line changes and the version is not compared either.
  const Case cases[] = {
      {"accepted", "", ">=3.10, <3.12", key},
      {"too old", "", ">=3.12",
       key + "   ⚠ Python 3.11.7 in .venv does not satisfy requires-python '>=3.12' of "
             "pyproject.toml\n"},
      {"not judged", "", ">=3.12.0b1", key},
      {"every task opts out", "[cache]\npython_env = false\n", ">=3.12",
       "ℹ Cache key: no task keys on the Python environment (python_env = false)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache table can follow the tasks because its header starts a new TOML table.
    TempDir dir({{"vortan.toml", k_three_tasks + c.cache_table},
                 {"pyproject.toml",
                  "[project]\nname = \"app\"\nrequires-python = \"" + c.requires_python + "\"\n"},
                 {"uv.lock", "version = 1\n"},
                 {"requirements-dev.txt", "pytest\n"},
                 {".venv/pyvenv.cfg", "home = /nowhere\nversion = 3.11.7\n"},
                 {".venv/python-3.11.7", "#!/bin/sh\n"},
                 {".venv/lib/python3.11/site-packages/fastapi-0.120.0.dist-info/METADATA", ""},
                 {".venv/lib/python3.11/site-packages/App-0.1.dev4.dist-info/METADATA", ""}});
    fs::create_directory(dir / ".venv/bin");
    // The target is relative to the directory holding the link, so it leads to
    // .venv/python-3.11.7, the path that replaces the 9 characters of "{program}".
    fs::create_symlink("../python-3.11.7", dir / ".venv/bin/python");
    std::string want = c.want;
    if (auto at = want.find("{program}"); at != std::string::npos) {
      want.replace(at, 9, fs::canonical(dir / ".venv/python-3.11.7").string());
    }
    auto result = doctor(dir.path());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, k_header + k_found + "✔ Configuration valid (3 tasks found)\n" +
                              k_needs_ok + k_cache_ok + "✔ Environment: Python .venv detected (" +
                              fs::canonical(dir / ".venv/bin").string() + ")\n" + want + k_footer);
  }
}

// Each failed check makes the status 1; a problem an upstream task may mend
// is only a warning.
TEST(DoctorE2e, FailedChecksAndWarnings) {
  struct Case {
    const char* name;
    std::string config;
    // Parts of the report, looked for one by one. The line about the cycle stops before the task
    // name, so it holds whichever task of the cycle is named.
    std::vector<std::string> want_lines;
    int want_status;
    bool valid;  // whether "Configuration valid" is reported
  };
  const Case cases[] = {
      {"misspelt keys, with the names other tools use",
       "[tasks.test]\ncmd = \"true\"\ndeps = [\"x\"]\ndir = \"src\"\n",
       {"✗ Unknown key 'deps' in task 'test' (did you mean 'depends_on'?)\n",
        "✗ Unknown key 'dir' in task 'test' (did you mean 'cwd'?)\n"},
       1,
       false},
      {"a cycle",
       "[tasks.a]\ncmd = \"true\"\ndepends_on = [\"b\"]\n"
       "[tasks.b]\ncmd = \"true\"\ndepends_on = [\"a\"]\n",
       {"✗ Configuration has errors: USER_ERROR: Circular dependency detected at task "},
       1,
       false},
      {"a program and an input nothing provides",
       "[tasks.lint]\ncmd = \"no-such-tool-7f3 .\"\ninputs = [\"src/\"]\nhint = \"pip install "
       "it\"\n",
       {"✘ Task 'lint' requires binary 'no-such-tool-7f3', but it was not found in PATH.\n"
        "   💡 Tip: pip install it\n",
        "✘ Task 'lint' defined inputs 'src/', but this path is missing.\n"},
       1,
       true},
      {"what an upstream install or generator provides",
       "[tasks.install]\ncmd = \"true\"\n"
       "[tasks.codegen]\ncmd = \"true\"\noutputs = [\"gen/a_pb2.py\"]\n"
       "[tasks.test]\ncmd = \"no-such-tool-7f3\"\ninputs = [\"gen/a_pb2.py\"]\n"
       "depends_on = [\"install\", \"codegen\"]\n",
       {"⚠ Task 'test' requires binary 'no-such-tool-7f3', but it was not found in PATH. A task "
        "it depends on may provide it.\n",
        "⚠ Task 'test' defined inputs 'gen/a_pb2.py', but this path is missing. A task it depends "
        "on may provide it.\n",
        "✔ Configuration valid (3 tasks found)\n"},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(Files{{"vortan.toml", c.config}});
    auto result = doctor(dir.path());
    EXPECT_EQ(result.status, c.want_status) << result.out;
    for (const std::string& line : c.want_lines) {
      EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    }
    // Comparing two booleans checks both ways: the line must be there for a valid configuration
    // and missing for an invalid one.
    EXPECT_EQ(result.out.find("Configuration valid") != std::string::npos, c.valid) << result.out;
    // Unlike a failed load, failed checks let the report run to its closing line.
    EXPECT_TRUE(result.out.ends_with(k_footer));
    // The report is the doctor's verdict; nothing is repeated as a warning.
    EXPECT_EQ(result.err, "");
  }
}

// Runs `vortan doctor` in `cwd` as the unprivileged user `uid`, collecting
// standard output; status -1 when the child could not be started or ran
// past the time limit.
RunOutput doctor_as(uid_t uid, const fs::path& cwd) {
  RunOutput result;
  int pipe_fds[2];
  // The flag closes the original descriptors when the program is started, but the copies that dup2
  // makes on 1 and 2 do not carry it and stay open. Reading then ends when the last of those
  // copies is closed.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return result;
  }
  // The strings are built before the fork, so the child does not have to allocate memory, which
  // can hang in the child of a process with several threads.
  std::string binary = testing::vortan_binary();
  const std::string path = "PATH=" + k_path;
  char* const environment[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    // The order matters. The directory is entered while the child is still root, so parents closed
    // to `uid` do not stop it, and the groups are changed before setuid, which takes away the
    // right to change them. Status 126 means that this setup failed and 127 that the program could
    // not be started; the tests skip on both.
    if (::chdir(cwd.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::execle(binary.c_str(), "vortan", "doctor", static_cast<char*>(nullptr), environment);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  pollfd readable{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
  char buffer[4096];
  // Waits up to 30000 ms for the next output or the end of the stream; the wait starts anew after
  // each piece read.
  while (::poll(&readable, 1, 30000) > 0) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    // Standard error shares the pipe, so a message there lands in `out` and breaks an exact
    // comparison.
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, as one killed after the time limit is, has no exit status and gives
  // -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(DoctorE2e, ReadOnlyRootCannotHoldTheCache) {
  TempDir dir({{"vortan.toml", k_three_tasks}});
  RunOutput result;
  if (::geteuid() == 0) {
    // Root writes anywhere, so the doctor runs as nobody in a root-owned
    // project that nobody may read but not write.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    result = doctor_as(65534, dir.path());
    if (result.status == 126 || result.status == 127) {
      GTEST_SKIP() << "cannot run the program as an unprivileged user: " << result.out;
    }
  } else {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    result = doctor(dir.path());
    // Write permission is given back, since nothing can be deleted from a directory without it.
    fs::permissions(dir.path(), fs::perms::owner_all);
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, k_header + k_found + "✔ Configuration valid (3 tasks found)\n" +
                            k_needs_ok + "✘ Cache directory not writable\n" + k_no_venv + k_footer);
}

// A cache directory that exists but refuses new files is a problem too:
// existing is not the same as writable.
TEST(DoctorE2e, ExistingReadOnlyCacheDirectoryIsReported) {
  TempDir dir({{"vortan.toml", k_three_tasks}, {".vortan/.gitignore", "*\n"}});
  // The directory is there before the doctor runs, so the report cannot be explained by a failure
  // to create it.
  fs::create_directories(dir.path() / ".vortan/cache");
  RunOutput result;
  if (::geteuid() == 0) {
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // The unprivileged user must be able to pass through all three levels, so that the missing
    // write permission is what fails. The empty name stands for the project directory itself.
    for (const char* place : {"", ".vortan", ".vortan/cache"}) {
      fs::permissions(dir.path() / place, readable);
    }
    result = doctor_as(65534, dir.path());
    if (result.status == 126 || result.status == 127) {
      GTEST_SKIP() << "cannot run the program as an unprivileged user: " << result.out;
    }
  } else {
    // Just the cache directory loses write permission; the project and .vortan stay writable, so
    // creating files there would prove nothing.
    fs::permissions(dir.path() / ".vortan/cache", fs::perms::owner_read | fs::perms::owner_exec);
    result = doctor(dir.path());
    fs::permissions(dir.path() / ".vortan/cache", fs::perms::owner_all);
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, k_header + k_found + "✔ Configuration valid (3 tasks found)\n" +
                            k_needs_ok + "✘ Cache directory not writable\n" + k_no_venv + k_footer);
}

}  // namespace
}  // namespace vortan
