/*
 * Checks how a project's Python environment is parsed, digested, kept as text, compared and read
 * from disk. The tests up to the last one need no files: they pass strings, or edited copies of
 * one sample environment, to the functions under test. The last one builds a directory tree and
 * runs the reader over it, so that parsing, name normalising and pin file selection are exercised
 * together. The kept-text, digest and change tests share `sample_env` and edit its lists by
 * position, so a change to the sample also touches their edits and expected strings.
 */
#include "cache/python_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cache/digest_index.h"
#include "cache/read_python_env.h"
#include "testing/temp_dir.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;

TEST(PythonEnv, PyvenvCfgGivesImplementationVersionAndHome) {
  struct Case {
    const char* name;
    const char* text;
    PyvenvConfig want;
  };
  // The third case covers three things at once: `Home` is taken for `home`, the spaces and the CR
  // around a value are dropped, and 3.10.14.final.0 becomes 3.10.14. In the fourth, `version` wins
  // although `version_info` comes first, so the order of the lines must not decide.
  const Case cases[] = {
      {"venv module",
       "home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11.7\n"
       "executable = /usr/bin/python3.11\n",
       {"/usr/bin", "", "3.11.7"}},
      {"uv",
       "home = /opt/py/bin\nimplementation = CPython\nuv = 0.5.1\nversion_info = 3.13.1\n",
       {"/opt/py/bin", "CPython", "3.13.1"}},
      {"virtualenv tuple, spaces and CRLF",
       "Home=/x\r\nimplementation =  PyPy \r\nversion_info = 3.10.14.final.0\r\n",
       {"/x", "PyPy", "3.10.14"}},
      {"version wins over version_info",
       "version_info = 3.12.0.final.0\nversion = 3.12.1\n",
       {"", "", "3.12.1"}},
      {"no lines that count", "# nothing\nnonsense\n", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PyvenvConfig got = parse_pyvenv_cfg(c.text);
    // Compared field by field because `PyvenvConfig` has no equality operator; a failure then also
    // shows which field is wrong.
    EXPECT_EQ(got.home, c.want.home);
    EXPECT_EQ(got.implementation, c.want.implementation);
    EXPECT_EQ(got.version, c.want.version);
  }
}

TEST(PythonEnv, SitePackagesEntriesNameDistributions) {
  struct Case {
    const char* entry;
    std::optional<std::string> want;
  };
  // A build tag such as "-py3.11" is not part of the version. The last two entries have the right
  // suffix but no name before it, so they must give nothing rather than a distribution with an
  // empty name.
  const Case cases[] = {
      {"fastapi-0.120.0.dist-info", "fastapi 0.120.0"},
      {"Typing_Extensions-4.9.0.dist-info", "typing-extensions 4.9.0"},
      {"zope.interface-6.1.dist-info", "zope-interface 6.1"},
      {"foo-1.0-py3.11.egg-info", "foo 1.0"},
      {"legacy.egg-info", "legacy"},
      // The project's own editable install: its version follows every commit.
      {"My_App-0.1.dev3+g1234.dist-info", "my-app"},
      {"fastapi", std::nullopt},
      {"__editable__.my_app-0.1.pth", std::nullopt},
      {".dist-info", std::nullopt},
      {"-1.0.dist-info", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The project's name is passed unnormalised on purpose: "my.app" here and "My_App" in the
    // entry must both come out as "my-app" for the version to be dropped.
    EXPECT_EQ(distribution_of(c.entry, "my.app"), c.want);
  }
}

TEST(PythonEnv, PinFilesAreLockAndRequirementFiles) {
  for (const char* name :
       {"uv.lock", "poetry.lock", "pdm.lock", "pylock.toml", "pylock.dev.toml", "Pipfile.lock",
        "requirements.txt", "requirements-dev.txt", "constraints.txt"}) {
    EXPECT_TRUE(is_pin_file(name)) << name;
  }
  // Near misses: "uv.lock.bak" only begins like a lockfile, "requirements" lacks the ".txt" and
  // "my-requirements.txt" has something before the expected start.
  for (const char* name : {"pyproject.toml", "Pipfile", "requirements.in", "uv.lock.bak",
                           "requirements", "my-requirements.txt"}) {
    EXPECT_FALSE(is_pin_file(name)) << name;
  }
}

// Shaped like what the reader produces: both lists sorted, and "my-app" without a version as the
// project's own distribution. The digests are 64 characters long, as SHA-256 in hex is, with a
// different letter for each.
PythonEnv sample_env() {
  PythonEnv env;
  env.venv = ".venv";
  env.implementation = "CPython";
  env.version = "3.11.7";
  env.program = "/home/a/.local/python/bin/python3.11";
  env.program_name = "python3.11";
  env.program_digest = std::string(64, 'a');
  env.distributions = {"fastapi 0.110.0", "my-app", "pydantic 2.5.0", "starlette 0.27.0"};
  env.pins = {{"requirements.txt", std::string(64, 'b')}, {"uv.lock", std::string(64, 'c')}};
  return env;
}

TEST(PythonEnv, KeptTextRoundTripsAndDamageIsRejected) {
  PythonEnv env = sample_env();
  const std::string text = format_python_env(env);
  EXPECT_EQ(parse_python_env(text), env);
  EXPECT_EQ(parse_python_env(format_python_env(PythonEnv{})), PythonEnv{});
  // Four kinds of damage: the last character lost, a line too many, another header and a text cut
  // off before the pin files. The last relies on the word "pins" being in the text; without it
  // `find` gives npos, `substr` returns the whole text, and that parses.
  for (const std::string& bad :
       {text.substr(0, text.size() - 1), text + "extra\n", std::string("vortan-python 0\n"),
        text.substr(0, text.find("pins"))}) {
    EXPECT_FALSE(parse_python_env(bad).has_value()) << bad;
  }
}

// The remote digest is the same wherever the interpreter lives and whatever
// build of that version it is; the local one tells builds apart. Every
// other part changes both.
TEST(PythonEnv, RemoteDigestLeavesOutWhereAndWhichBuild) {
  const PythonEnv base = sample_env();
  auto digests = [](const PythonEnv& env) {
    // First the remote digest, then the local one, which also takes in the interpreter program's
    // digest.
    return std::pair{python_env_digest(env, false).value(), python_env_digest(env, true).value()};
  };
  const auto [remote, local] = digests(base);
  EXPECT_NE(remote, local);

  PythonEnv elsewhere = base;
  elsewhere.program = "/opt/ci/python/bin/python3.11";
  elsewhere.venv = "venv";
  EXPECT_EQ(digests(elsewhere), digests(base));

  PythonEnv rebuilt = base;
  rebuilt.program_digest = std::string(64, 'f');
  EXPECT_EQ(digests(rebuilt).first, remote);
  EXPECT_NE(digests(rebuilt).second, local);

  const std::function<void(PythonEnv&)> changes[] = {
      [](PythonEnv& e) { e.version = "3.13.1"; },
      [](PythonEnv& e) { e.implementation = "PyPy"; },
      [](PythonEnv& e) { e.distributions.pop_back(); },
      [](PythonEnv& e) { e.distributions[0] = "fastapi 0.120.0"; },
      [](PythonEnv& e) { e.pins[1].digest = std::string(64, 'd'); },
      [](PythonEnv& e) { e.pins.pop_back(); },
  };
  for (const auto& change : changes) {
    PythonEnv changed = base;
    change(changed);
    // Each edit is made to a fresh copy of `base`, so every one must change both digests by
    // itself.
    EXPECT_NE(digests(changed).first, remote);
    EXPECT_NE(digests(changed).second, local);
  }
  // Without a version, the program is all that tells interpreters apart.
  PythonEnv unknown = base;
  // With no version, the remote digest takes in the program's name and digest instead. The same
  // edit from 'a' to 'f' that left it alone above must therefore change it here.
  unknown.version.clear();
  PythonEnv other_build = unknown;
  other_build.program_digest = std::string(64, 'f');
  EXPECT_NE(digests(unknown).first, digests(other_build).first);
}

TEST(PythonEnv, ChangeNamesTheFirstPartThatDiffers) {
  struct Case {
    const char* name;
    std::function<void(PythonEnv&)> change;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing", [](PythonEnv&) {}, std::nullopt},
      {"version", [](PythonEnv& e) { e.version = "3.13.1"; }, "Python 3.11.7 → 3.13.1"},
      {"implementation",
       [](PythonEnv& e) {
         // When the implementation differs too, the new side is shown with its name, "PyPy
         // 3.10.14", not as a bare version number.
         e.implementation = "PyPy";
         e.version = "3.10.14";
       },
       "Python 3.11.7 → PyPy 3.10.14"},
      {"no venv any more",
       [](PythonEnv& e) {
         e.version.clear();
         e.program_name = "python3.12";
       },
       "Python 3.11.7 → python3.12"},
      {"same version, other build", [](PythonEnv& e) { e.program_digest = std::string(64, 'f'); },
       "Python interpreter changed"},
      {"added and removed",
       [](PythonEnv& e) {
         // "fastapi" and "fastapi-users" share a beginning but are different distributions, so
         // this must count as one added and one removed, not as an upgrade.
         e.distributions = {"fastapi 0.110.0", "fastapi-users 1.0", "my-app", "pydantic 2.5.0"};
       },
       "installed packages changed (+fastapi-users 1.0, −starlette 0.27.0)"},
      {"upgraded", [](PythonEnv& e) { e.distributions[0] = "fastapi 0.120.0"; },
       "installed packages changed (fastapi 0.110.0 → 0.120.0)"},
      {"many",
       [](PythonEnv& e) {
         // All four distributions of the sample go and four new ones come, which makes eight
         // changes: three are named and five counted.
         e.distributions = {"a 1", "b 1", "c 1", "d 1"};
       },
       "installed packages changed (+a 1, +b 1, +c 1, and 5 more)"},
      {"lockfile", [](PythonEnv& e) { e.pins[1].digest = std::string(64, 'd'); },
       "uv.lock changed"},
      {"lockfile added",
       [](PythonEnv& e) {
         e.pins.push_back({"pdm.lock", std::string(64, 'e')});
       },
       "pdm.lock added"},
      {"two pin files",
       [](PythonEnv& e) {
         // After the erase, `pins[0]` is uv.lock, so one pin file is removed and another changed.
         // The first is named and the other only counted.
         e.pins.erase(e.pins.begin());
         e.pins[0].digest = std::string(64, 'd');
       },
       "requirements.txt removed (+1 more)"},
      {"packages before lockfiles",
       [](PythonEnv& e) {
         // Distributions and pin files both differ here, but only the distributions may be
         // reported.
         e.pins.clear();
         e.distributions.pop_back();
       },
       "installed packages changed (−starlette 0.27.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PythonEnv now = sample_env();
    c.change(now);
    EXPECT_EQ(python_env_change(sample_env(), now), c.want);
  }
}

// A fake venv as uv leaves one: the interpreter a link outside the project,
// distributions in site-packages, the project's own editable install, and
// lockfiles beside pyproject.toml.
TEST(ReadPythonEnv, ReadsAFakeVenvWithoutStartingPython) {
  // `home` points to a directory that should not exist, so the interpreter has to be found through
  // the venv's own link. The plain `fastapi` package directory and README.md are there to be
  // ignored.
  testing::TempDir dir(
      {{"interp/python3.11", "#!/bin/sh\necho fake\n"},
       {"proj/pyproject.toml", "[project]\nname = \"My_App\"\n"},
       {"proj/uv.lock", "version = 1\n"},
       {"proj/requirements-dev.txt", "pytest\n"},
       {"proj/README.md", "readme\n"},
       {"proj/.venv/pyvenv.cfg",
        "home = /nowhere\nimplementation = CPython\nversion_info = 3.11.7\n"},
       {"proj/.venv/lib/python3.11/site-packages/fastapi-0.120.0.dist-info/RECORD", ""},
       {"proj/.venv/lib/python3.11/site-packages/my_app-0.1.dist-info/RECORD", ""},
       {"proj/.venv/lib/python3.11/site-packages/fastapi/__init__.py", ""}});
  fs::permissions(dir / "interp/python3.11", fs::perms::owner_all);
  fs::create_directories(dir / "proj/.venv/bin");
  fs::create_symlink(dir / "interp/python3.11", dir / "proj/.venv/bin/python");
  DigestIndex index;
  // The search path can be empty because it is consulted only when there is no venv.
  PythonEnv env = read_python_env(dir / "proj", "", index);
  EXPECT_EQ(env.venv, ".venv");
  EXPECT_EQ(env.implementation, "CPython");
  EXPECT_EQ(env.version, "3.11.7");
  EXPECT_EQ(env.program, fs::canonical(dir / "interp/python3.11").string());
  // The link is called `python`; the name comes from the file it resolves to.
  EXPECT_EQ(env.program_name, "python3.11");
  EXPECT_EQ(env.program_digest.size(), 64u);
  EXPECT_EQ(env.distributions, (std::vector<std::string>{"fastapi 0.120.0", "my-app"}));
  // Stops the test on a wrong count, since the next lines index into the list.
  ASSERT_EQ(env.pins.size(), 2u);
  EXPECT_EQ(env.pins[0].name, "requirements-dev.txt");
  EXPECT_EQ(env.pins[1].name, "uv.lock");

  // Without a venv: the python3 the search path finds, version unknown.
  fs::remove_all(dir / "proj/.venv");
  // A copy, not a link: a link would resolve to python3.11 and give that as the program's name.
  // The content is the same, so the digest must equal the one found through the venv.
  fs::copy_file(dir / "interp/python3.11", dir / "interp/python3");
  PythonEnv path_env = read_python_env(dir / "proj", (dir / "interp").string(), index);
  EXPECT_EQ(path_env.venv, "");
  EXPECT_EQ(path_env.version, "");
  EXPECT_EQ(path_env.program_name, "python3");
  EXPECT_EQ(path_env.program_digest, env.program_digest);
  EXPECT_TRUE(path_env.distributions.empty());
}

}  // namespace
}  // namespace vortan
