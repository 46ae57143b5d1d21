/*
 * Runs init_project_in against real temporary directories and checks the files it leaves, the text
 * it prints and the errors it returns. FakePrompt supplies a choice or an error in place of a
 * terminal, and StringConsole collects the output. Written configurations are read back through
 * the config loader, so the tests judge the resulting tasks as well as the bytes.
 * has_vortan_section and pyproject_append_text are also tested directly on strings. One helper
 * forks a child under a file size limit to make a write fail part-way.
 */
#include "tools/init.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "config/load.h"
#include "config/validate.h"
#include "testing/fake_prompt.h"
#include "testing/string_console.h"
#include "testing/temp_dir.h"
#include "tools/project_facts.h"
#include "tools/templates.h"

namespace vortan {
namespace {

using testing::FakePrompt;
using testing::StringConsole;
using testing::TempDir;

constexpr std::string_view k_fallback = R"toml([tasks.hello]
cmd = "echo 'Hello from Vortan!'"
)toml";

// Valid TOML without vortan, ending in a line break. Its 42 bytes are the base for the size limit
// in the write failure test.
constexpr std::string_view k_pyproject = "[project]\nname = \"demo\"\nversion = \"0.1.0\"\n";

// Passes no user file, so the tasks compared come from the file under test.
Result<Config> load(const std::filesystem::path& file, ConfigSource::Kind kind) {
  return load_config_with_user_file(ConfigSource{.kind = kind, .path = file}, std::nullopt);
}

// Equal counts plus the presence of each wanted name mean the same set of names, so an extra task
// in got cannot go unnoticed. A failed ASSERT returns from this helper alone, not from the calling
// test.
void expect_same_tasks(const Config& got, const Config& want) {
  ASSERT_EQ(got.tasks.size(), want.tasks.size());
  for (const auto& [name, task] : want.tasks) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.tasks.contains(name));
    const TaskConfig& other = got.tasks.at(name);
    EXPECT_EQ(other.cmd, task.cmd);
    EXPECT_EQ(other.description, task.description);
    EXPECT_EQ(other.inputs, task.inputs);
    EXPECT_EQ(other.outputs, task.outputs);
    EXPECT_EQ(other.depends_on, task.depends_on);
    EXPECT_EQ(other.allow_exit_codes, task.allow_exit_codes);
    EXPECT_EQ(other.hint, task.hint);
  }
}

// Every template, in a bare directory (where most slots stay empty) and in a
// project where each finds what it needs, loads and validates in both forms;
// appended to a pyproject.toml it loads to exactly the tasks of its
// standalone form (so the release task's multi-line command survives the
// header rewrite).
TEST(Init, EveryTemplateLoadsAndValidatesInBothForms) {
  // pyproject.toml must stay first: the bare run takes project.front() alone, and both runs need
  // that file so that init appends instead of creating vortan.toml.
  const std::vector<std::pair<std::string, std::string>> project = {
      {"pyproject.toml", std::string(k_pyproject)},
      {"app/__init__.py", "from flask import Flask\n\ndef create_app():\n    pass\n"},
      {"app/main.py", "from fastapi import FastAPI\n\napi = FastAPI()\n"},
      {"tests/test_app.py", ""},
      {"manage.py", "os.environ.setdefault(\"DJANGO_SETTINGS_MODULE\", \"app.settings\")\n"},
      {"app/settings.py", "ENGINE = 'django.db.backends.sqlite3'\nNAME = 'db.sqlite3'\n"},
      {"app/migrations/__init__.py", ""}};
  for (bool bare : {true, false}) {
    // "hello" and "Python" match no template, the latter because names are compared with case, so
    // both exercise the fallback.
    for (std::string name : {"python", "fastapi", "flask", "django", "hello", "Python"}) {
      SCOPED_TRACE(name + (bare ? " bare" : " project"));
      TempDir standalone;
      TempDir embedded(bare ? decltype(project){project.front()} : project);
      // Rendered before init changes the directory, and with the same empty search path that
      // init_project_in has by default, so both renderings start from the same facts.
      auto rendered = render_template(name, scan_project(embedded.path(), ""));
      standalone.write("vortan.toml", rendered.body);
      FakePrompt prompt;
      StringConsole console;
      ASSERT_TRUE(init_project_in(embedded.path(), name, prompt, console));
      EXPECT_EQ(prompt.calls_, 0);
      if (name == "hello" || name == "Python") {
        EXPECT_EQ(rendered.body, k_fallback);
      }

      std::string text = embedded.read("pyproject.toml");
      EXPECT_EQ(text, std::string(k_pyproject) + pyproject_append_text(rendered.body));
      EXPECT_FALSE(std::filesystem::exists(embedded / "vortan.toml"));
      auto want = load(standalone / "vortan.toml", ConfigSource::Kind::Standalone);
      auto got = load(embedded / "pyproject.toml", ConfigSource::Kind::Pyproject);
      ASSERT_TRUE(want) << want.error().message;
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(validate_config(*got));
      expect_same_tasks(*got, *want);
    }
  }
}

// File names are outside input: odd ones still give a file that parses, and
// a module that cannot be imported is never put into a command.
TEST(Init, OddFileNamesStayOutOfCommandsAndKeepTheFileValid) {
  // The directory name holds a quote, a tab and a backslash, which need escaping in a basic TOML
  // string. The space in "my app.py" keeps it from being a module name.
  TempDir dir({{"requirements.txt", "flask\n"},
               {"we\"ird\tpkg\\/__init__.py", ""},
               {"my app.py", "app = Flask(__name__)\n"},
               {"tests/", ""}});
  FakePrompt prompt;
  StringConsole console;
  ASSERT_TRUE(init_project_in(dir.path(), "auto", prompt, console));
  auto config = load(dir / "vortan.toml", ConfigSource::Kind::Standalone);
  ASSERT_TRUE(config) << config.error().message;
  // Loading has to give the real names back, so the escaping in the written file must undo
  // exactly.
  EXPECT_EQ(config->tasks.at("lint").inputs,
            (std::vector<std::string>{"my app.py", "we\"ird\tpkg\\/", "tests/"}));
  // "my app.py" is the one file here that creates a Flask app; with it ruled out, there is nothing
  // for a serve task to start.
  EXPECT_FALSE(config->tasks.contains("serve"));
}

// Spells the appended block out instead of calling pyproject_append_text, so a change in that
// function shows up here. The output ends after the detection line because a fallback name gets no
// report.
TEST(Init, FallbackAppendIsByteExact) {
  TempDir dir({{"pyproject.toml", std::string(k_pyproject)}});
  FakePrompt prompt;
  StringConsole console;
  ASSERT_TRUE(init_project_in(dir.path(), "hello", prompt, console));
  EXPECT_EQ(dir.read("pyproject.toml"), std::string(k_pyproject) +
                                            "\n\n[tool.vortan.tasks]\n"
                                            "[tool.vortan.tasks.hello]\n"
                                            "cmd = \"echo 'Hello from Vortan!'\"\n\n");
  EXPECT_EQ(console.out_text(), "✔ Updated pyproject.toml\n  Detected : pyproject\n");
}

// One input covers the line rules: a CR before the line break is dropped, a line of spaces becomes
// empty, an indented header keeps its indent, and a "[tasks." in the comment after a header is
// moved too. The x line keeps its value because it does not begin with a header.
TEST(Init, AppendTextMovesOnlyTaskHeadersAndKeepsBlankLines) {
  EXPECT_EQ(pyproject_append_text("[tasks.a]\r\ncmd = \"x\"\n   \n  [tasks.b] # [tasks.c]\n"
                                  "x = \"[tasks.d]\"\n"),
            "\n\n[tool.vortan.tasks]\n[tool.vortan.tasks.a]\ncmd = \"x\"\n\n"
            "  [tool.vortan.tasks.b] # [tool.vortan.tasks.c]\nx = \"[tasks.d]\"\n\n");
}

// manage.py decides for django although the project name mentions fastapi.
TEST(Init, AutoPrintsDetectionBeforeWriting) {
  TempDir dir({{"manage.py", ""}, {"pyproject.toml", "[project]\nname = \"fastapi-site\"\n"}});
  FakePrompt prompt;
  StringConsole console;
  ASSERT_TRUE(init_project_in(dir.path(), "auto", prompt, console));
  EXPECT_TRUE(console.out_text().starts_with(
      "🚀 Auto-detected: django\n✔ Updated pyproject.toml\n  Detected : pyproject\n"))
      << console.out_text();
  EXPECT_NE(dir.read("pyproject.toml").find("[tool.vortan.tasks.migrate]"), std::string::npos);

  // The byte 0xff cannot occur in UTF-8, so reading pyproject.toml fails after detection. The
  // detection line standing alone in the output shows that it is printed before the file is read
  // and that no success is reported.
  TempDir invalid_utf8(std::vector<std::pair<std::string, std::string>>{
      {"pyproject.toml", "name = \"flask\xff\"\n"}});
  StringConsole second;
  EXPECT_FALSE(init_project_in(invalid_utf8.path(), "auto", prompt, second));
  EXPECT_EQ(second.out_text(), "🚀 Auto-detected: python\n");
}

// The choice counts from zero, so 2 picks flask, the third option. An absent template name means
// interactive.
TEST(Init, InteractiveChoiceUsesTheChosenTemplate) {
  TempDir dir;
  FakePrompt prompt(std::size_t{2});
  StringConsole console;
  ASSERT_TRUE(init_project_in(dir.path(), std::nullopt, prompt, console));
  EXPECT_EQ(prompt.title_, "Choose a project template:");
  EXPECT_EQ(prompt.help_, "↑↓ to move, enter to select, type to filter");
  EXPECT_EQ(prompt.options_, (std::vector<std::string>{
                                 "python     - Standard Python (Ruff, Pytest, Release automation)",
                                 "fastapi    - FastAPI web project (Uvicorn, Ruff, Pytest)",
                                 "flask      - Flask web project (Dev server, Ruff, Pytest)",
                                 "django     - Django project (Manage.py, Migrations, Ruff)",
                             }));
  // The directory is empty, so the template records why it has no serve task; the wording also
  // shows that flask was the template used.
  EXPECT_NE(dir.read("vortan.toml").find("# - serve: no Flask app was found"), std::string::npos);
}

TEST(Init, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> template_name;
    const char* want_error;
  };
  // Does not contain the literal "[tool.vortan]", so this refusal depends on parsing the text and
  // not on the quick search.
  const std::string initialised =
      std::string(k_pyproject) + "\n[tool.vortan.tasks.a]\ncmd = \"x\"\n";
  const Case cases[] = {
      {"vortan.toml exists",
       {{"vortan.toml", "x"}, {"pyproject.toml", std::string(k_pyproject)}},
       "flask",
       "Vortan is already initialized (vortan.toml exists)."},
      {"pyproject configures vortan",
       {{"pyproject.toml", initialised}},
       "auto",
       "Vortan is already initialized in pyproject.toml"},
      {"prompt cancelled",
       {{"pyproject.toml", std::string(k_pyproject)}},
       "interactive",
       "Operation was canceled by the user"},
      {"pyproject is a directory",
       {{"pyproject.toml/", ""}},
       "flask",
       "Is a directory (os error 21)"},
      {"pyproject is not UTF-8",
       {{"pyproject.toml", "# \xc0\xaf\n"}},
       "flask",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(c.files);
    // The prompt holds an error in each case, so a case that names a template or "auto" would show
    // this message if it asked by mistake.
    FakePrompt prompt(make_error("Operation was canceled by the user"));
    StringConsole console;
    auto status = init_project_in(dir.path(), c.template_name, prompt, console);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.want_error);
    for (const auto& [path, contents] : c.files) {
      // A trailing slash stands for a directory, which has no contents to compare.
      if (!path.ends_with("/")) {
        EXPECT_EQ(dir.read(path), contents);
      }
    }
    bool had_standalone = std::any_of(c.files.begin(), c.files.end(),
                                      [](const auto& f) { return f.first == "vortan.toml"; });
    EXPECT_EQ(std::filesystem::exists(dir / "vortan.toml"), had_standalone);
  }
}

// A second init after a successful one is refused in both forms.
TEST(Init, SecondInitIsRefused) {
  // Without a pyproject.toml the second run is stopped by the vortan.toml of the first; with one,
  // by the appended [tool.vortan.tasks] table. The second run names another template, so an
  // unwanted write would change the bytes.
  for (bool with_pyproject : {false, true}) {
    SCOPED_TRACE(with_pyproject);
    TempDir dir;
    if (with_pyproject) {
      dir.write("pyproject.toml", std::string(k_pyproject));
    }
    FakePrompt prompt;
    StringConsole console;
    ASSERT_TRUE(init_project_in(dir.path(), "python", prompt, console));
    std::string before = dir.read(with_pyproject ? "pyproject.toml" : "vortan.toml");
    EXPECT_FALSE(init_project_in(dir.path(), "flask", prompt, console));
    EXPECT_EQ(dir.read(with_pyproject ? "pyproject.toml" : "vortan.toml"), before);
  }
}

// Appending under an existing tool.vortan table in any spelling would repeat
// tables and leave invalid TOML, so every form counts as initialised.
TEST(Init, RecognisesExistingConfigurationInAnySpelling) {
  struct Case {
    const char* name;
    const char* text;
    bool want;
  };
  // The broken files reach the line scan; the others are settled by the literal or the parser. The
  // multi-line string case depends on parsing, since the line scan would take its middle line for
  // a header. [tool.vortanx] checks that whole key segments are compared, not prefixes.
  const Case cases[] = {
      {"exact header", "[tool.vortan]\ntasks = {}\n", true},
      {"task table only", "[tool.vortan.tasks.lint]\ncmd = \"ruff\"\n", true},
      {"array of tables", "[[tool.vortan.extra]]\nx = 1\n", true},
      {"spaces in header", "[ tool . vortan.tasks.x ]\ncmd = \"x\"\n", true},
      {"quoted keys", "[\"tool\".'vortan'.tasks.x]\ncmd = \"x\"\n", true},
      {"top-level dotted key", "tool.vortan.tasks.x.cmd = \"x\"\n", true},
      {"inside [tool]", "[tool]\nvortan = { tasks = {} }\n", true},
      {"literal in a comment", "# see [tool.vortan]\n", true},
      {"broken file with task table", "[tool.vortan.tasks.x]\ncmd = \n", true},
      {"broken file with dotted key", "[tool]\nvortan.tasks.x.cmd = \"x\"\nbad =\n", true},
      {"other tool", "[tool.ruff]\nline-length = 88\n[tool.vortanx]\n", false},
      {"only inside a string", "x = \"\"\"\n[tool.vortan.tasks.x]\n\"\"\"\n", false},
      {"broken file without vortan", "[tool.ruff\nx = \n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_vortan_section(c.text), c.want);
  }
}

// Runs `init_project_in` in a child process whose files may not grow past
// `limit` bytes, so that a write stops part-way; the error message it
// returned, or "ok".
std::string init_with_file_size_limit(const TempDir& dir, rlim_t limit) {
  // The limit applies to a whole process, and a lowered hard limit cannot be raised again without
  // privileges, so it is set in a child and the message comes back through a pipe. The child
  // leaves by _exit, which runs no destructors, so cleaning up dir stays with the parent.
  int fds[2];
  if (::pipe(fds) != 0) {
    return "no pipe";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    FakePrompt prompt;
    StringConsole console;
    auto status = init_project_in(dir.path(), "python", prompt, console);
    std::string message = status ? "ok" : status.error().message;
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[256];
  // read returns 0 once the last write end is closed, which is why the parent closes its own copy
  // first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return message;
}

// A write that fails part-way reports the operating system's error. The
// existing pyproject.toml is left byte for byte as it was (still valid TOML,
// so a second init can run), and a half-written vortan.toml is not left
// behind to block the next attempt.
TEST(Init, WriteFailurePartWayLeavesTheFilesAsTheyWere) {
  {
    TempDir dir({{"pyproject.toml", std::string(k_pyproject)}});
    // The limit is 42 + 10 = 52 bytes. The header that opens the appended block is longer than 10
    // bytes by itself, so the block cannot fit.
    EXPECT_EQ(init_with_file_size_limit(dir, k_pyproject.size() + 10),
              "File too large (os error 27)");
    EXPECT_EQ(dir.read("pyproject.toml"), std::string(k_pyproject));
    // The parent has no such limit, so this retry shows that the failed attempt left nothing that
    // blocks the next one.
    FakePrompt prompt;
    StringConsole console;
    EXPECT_TRUE(init_project_in(dir.path(), "python", prompt, console));
  }
  {
    TempDir dir;
    // A new file starts at zero bytes, so the limit cuts the template short after 10.
    EXPECT_EQ(init_with_file_size_limit(dir, 10), "File too large (os error 27)");
    EXPECT_FALSE(std::filesystem::exists(dir / "vortan.toml"));
  }
}

TEST(Init, DetectionLineListsToolingInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* want;
  };
  const Case cases[] = {
      {"all three",
       {{".venv/", ""}, {"requirements.txt", ""}, {"pyproject.toml", std::string(k_pyproject)}},
       "✔ Updated pyproject.toml\n  Detected : venv, pip, pyproject\n"},
      {"requirements only",
       {{"requirements.txt", ""}},
       "✔ Created vortan.toml\n  Detected : pip\n"},
      {"nothing", {}, "✔ Created vortan.toml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(c.files);
    FakePrompt prompt;
    StringConsole console;
    ASSERT_TRUE(init_project_in(dir.path(), "django", prompt, console));
    // Compares just the start, because a known template such as django adds report lines after the
    // detection line.
    EXPECT_TRUE(console.out_text().starts_with(c.want)) << console.out_text();
    // Compares positions: for the empty directory both searches give npos, which proves that no
    // detection line appears further down either.
    EXPECT_EQ(console.out_text().find("  Detected :"), std::string(c.want).find("  Detected :"));
  }
}

}  // namespace
}  // namespace vortan
