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
#include "tools/templates.h"

namespace vortan {
namespace {

using testing::FakePrompt;
using testing::StringConsole;
using testing::TempDir;

// The template texts as users read them in the documentation. The python
// release task's command is not among them: it was rewritten so that it can
// see the version it is given, and the release end-to-end test covers it.
constexpr std::string_view k_python_before_release_cmd = R"toml([tasks.format]
cmd = "ruff format ."
inputs = ["src/", "tests/"]

[tasks.lint]
cmd = "ruff check ."
inputs = ["src/", "tests/"]
depends_on = ["format"]

[tasks.test]
cmd = "pytest"
inputs = ["src/", "tests/"]
depends_on = ["lint"]
allow_exit_codes = [0, 5]

[tasks.release]
description = "Bump version and tag (usage: vortan run release -- v1.0.0)"
cmd = )toml";
constexpr std::string_view k_python_after_release_cmd = "\ninputs = [\"pyproject.toml\"]\n";

constexpr std::string_view k_fastapi = R"toml([tasks.run]
cmd = "uvicorn app.main:app --reload"
inputs = ["app/"]

[tasks.test]
cmd = "pytest"
inputs = ["app/", "tests/"]
)toml";

constexpr std::string_view k_flask = R"toml([tasks.run]
cmd = "flask run"
inputs = ["app/"]
)toml";

constexpr std::string_view k_django = R"toml([tasks.migrate]
cmd = "python manage.py migrate"
inputs = ["."]

[tasks.test]
cmd = "python manage.py test"
inputs = ["."]
)toml";

constexpr std::string_view k_fallback = R"toml([tasks.hello]
cmd = "echo 'Hello from Vortan!'"
)toml";

constexpr std::string_view k_pyproject = "[project]\nname = \"demo\"\nversion = \"0.1.0\"\n";

Result<Config> load(const std::filesystem::path& file, ConfigSource::Kind kind) {
  return load_config(ConfigSource{.kind = kind, .path = file});
}

void expect_same_tasks(const Config& got, const Config& want) {
  ASSERT_EQ(got.tasks.size(), want.tasks.size());
  for (const auto& [name, task] : want.tasks) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.tasks.contains(name));
    const TaskConfig& other = got.tasks.at(name);
    EXPECT_EQ(other.cmd, task.cmd);
    EXPECT_EQ(other.description, task.description);
    EXPECT_EQ(other.inputs, task.inputs);
    EXPECT_EQ(other.depends_on, task.depends_on);
    EXPECT_EQ(other.allow_exit_codes, task.allow_exit_codes);
  }
}

struct WrittenCase {
  std::string name;
  std::string_view want;  // empty: the python text, checked around its release cmd
};

const WrittenCase k_written_cases[] = {
    {"python", ""},       {"fastapi", k_fastapi}, {"flask", k_flask},
    {"django", k_django}, {"hello", k_fallback},  {"Python", k_fallback},
};

void expect_template_text(const WrittenCase& c, const std::string& text) {
  if (!c.want.empty()) {
    EXPECT_EQ(text, c.want);
    return;
  }
  ASSERT_TRUE(text.starts_with(k_python_before_release_cmd)) << text;
  ASSERT_TRUE(text.ends_with(k_python_after_release_cmd)) << text;
}

// Each template written into an empty directory is the documented text, loads
// and validates.
TEST(Init, StandaloneTemplatesAreWrittenExactlyAndLoad) {
  for (const auto& c : k_written_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakePrompt prompt;
    StringConsole console;
    ASSERT_TRUE(init_project_in(dir.path(), c.name, prompt, console));
    expect_template_text(c, dir.read("vortan.toml"));
    EXPECT_EQ(console.out_text(), "✔ Created vortan.toml\n");
    EXPECT_EQ(prompt.calls_, 0);

    auto config = load(dir / "vortan.toml", ConfigSource::Kind::Standalone);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_TRUE(validate_config(*config));
  }
}

// Appended to a pyproject.toml, each template keeps the old content, loads
// from the embedded table to exactly the tasks of its standalone form (so the
// release task's multi-line command survives the header rewrite) and
// validates.
TEST(Init, AppendedTemplatesLoadLikeTheirStandaloneForm) {
  for (const auto& c : k_written_cases) {
    SCOPED_TRACE(c.name);
    TempDir standalone;
    TempDir project({{"pyproject.toml", std::string(k_pyproject)}});
    FakePrompt prompt;
    StringConsole console;
    ASSERT_TRUE(init_project_in(standalone.path(), c.name, prompt, console));
    ASSERT_TRUE(init_project_in(project.path(), c.name, prompt, console));

    std::string text = project.read("pyproject.toml");
    ASSERT_TRUE(
        text.starts_with(std::string(k_pyproject) + "\n\n[tool.vortan.tasks]\n[tool.vortan.tasks."))
        << text;
    EXPECT_FALSE(std::filesystem::exists(project / "vortan.toml"));

    auto want = load(standalone / "vortan.toml", ConfigSource::Kind::Standalone);
    auto got = load(project / "pyproject.toml", ConfigSource::Kind::Pyproject);
    ASSERT_TRUE(want) << want.error().message;
    ASSERT_TRUE(got) << got.error().message;
    expect_same_tasks(*got, *want);
    EXPECT_TRUE(validate_config(*got));
  }
}

TEST(Init, FlaskAppendIsByteExact) {
  TempDir dir({{"pyproject.toml", std::string(k_pyproject)}});
  FakePrompt prompt;
  StringConsole console;
  ASSERT_TRUE(init_project_in(dir.path(), "flask", prompt, console));
  EXPECT_EQ(dir.read("pyproject.toml"), std::string(k_pyproject) +
                                            "\n\n[tool.vortan.tasks]\n"
                                            "[tool.vortan.tasks.run]\n"
                                            "cmd = \"flask run\"\n"
                                            "inputs = [\"app/\"]\n\n");
  EXPECT_EQ(console.out_text(), "✔ Updated pyproject.toml\n  Detected : pyproject\n");
}

TEST(Init, AppendTextMovesOnlyTaskHeadersAndKeepsBlankLines) {
  EXPECT_EQ(pyproject_append_text("[tasks.a]\r\ncmd = \"x\"\n   \n  [tasks.b] # [tasks.c]\n"
                                  "x = \"[tasks.d]\"\n"),
            "\n\n[tool.vortan.tasks]\n[tool.vortan.tasks.a]\ncmd = \"x\"\n\n"
            "  [tool.vortan.tasks.b] # [tool.vortan.tasks.c]\nx = \"[tasks.d]\"\n\n");
}

TEST(Init, DetectsTemplate) {
  struct Case {
    const char* name;
    bool manage_py;
    std::optional<std::string> pyproject;
    const char* want;
  };
  const Case cases[] = {
      {"manage.py wins over FastAPI", true, "dependencies = [\"FastAPI\"]", "django"},
      {"fastapi in any case", false, "dependencies = [\"FastAPI>=0.100\"]", "fastapi"},
      {"fastapi before flask", false, "flask = 1\nfastapi = 2", "fastapi"},
      {"flask", false, "[project]\nname = \"FLASK-app\"", "flask"},
      {"neither", false, "[project]\nname = \"tool\"", "python"},
      {"unreadable pyproject", false, std::nullopt, "python"},
      {"Kelvin sign lowers to k", false, "FLAS\u212A", "flask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_template(c.manage_py, c.pyproject), c.want);
  }
}

TEST(Init, AutoPrintsDetectionBeforeWriting) {
  TempDir dir({{"manage.py", ""}, {"pyproject.toml", "[project]\nname = \"fastapi-site\"\n"}});
  FakePrompt prompt;
  StringConsole console;
  ASSERT_TRUE(init_project_in(dir.path(), "auto", prompt, console));
  EXPECT_EQ(console.out_text(),
            "🚀 Auto-detected: django\n✔ Updated pyproject.toml\n  Detected : pyproject\n");
  EXPECT_NE(dir.read("pyproject.toml").find("[tool.vortan.tasks.migrate]"), std::string::npos);

  TempDir invalid_utf8(std::vector<std::pair<std::string, std::string>>{
      {"pyproject.toml", "name = \"flask\xff\"\n"}});
  StringConsole second;
  EXPECT_FALSE(init_project_in(invalid_utf8.path(), "auto", prompt, second));
  EXPECT_EQ(second.out_text(), "🚀 Auto-detected: python\n");
}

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
  EXPECT_EQ(dir.read("vortan.toml"), k_flask);
}

TEST(Init, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> template_name;
    const char* want_error;
  };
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
    FakePrompt prompt(make_error("Operation was canceled by the user"));
    StringConsole console;
    auto status = init_project_in(dir.path(), c.template_name, prompt, console);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.want_error);
    for (const auto& [path, contents] : c.files) {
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
    EXPECT_EQ(init_with_file_size_limit(dir, k_pyproject.size() + 10),
              "File too large (os error 27)");
    EXPECT_EQ(dir.read("pyproject.toml"), std::string(k_pyproject));
    FakePrompt prompt;
    StringConsole console;
    EXPECT_TRUE(init_project_in(dir.path(), "python", prompt, console));
  }
  {
    TempDir dir;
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
    EXPECT_EQ(console.out_text(), c.want);
  }
}

}  // namespace
}  // namespace vortan
