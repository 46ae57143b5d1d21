#include "tools/templates.h"

#include <algorithm>
#include <array>
#include <optional>

namespace vortan {

namespace {

// render_template accepts exactly these names, and Renderer::render compares against the same
// spellings. A name added here without a branch there would get only the checks, pytest and ci.
constexpr std::array<ProjectTemplate, 4> k_templates = {{
    {"python", "Standard Python (Ruff, Pytest, Release automation)"},
    {"fastapi", "FastAPI web project (Uvicorn, Ruff, Pytest)"},
    {"flask", "Flask web project (Dev server, Ruff, Pytest)"},
    {"django", "Django project (Manage.py, Migrations, Ruff)"},
}};

constexpr std::string_view k_fallback_body = R"toml([tasks.hello]
cmd = "echo 'Hello from Vortan!'"
)toml";

// The release task runs its steps in an inner `sh -c '...' release`, so the
// version appended after `--` becomes that shell's `$1`; with nothing appended
// it stops with a usage message before touching any file. Its first word stays
// a program (`sh`) so that the pre-flight lookup finds it. The script uses no
// `${`, which command interpolation would expand, and no line of it starts
// with "[tasks.", which the pyproject append path would rewrite. It commits
// and tags but leaves publishing to the user.
constexpr std::string_view k_release_task = R"toml([tasks.release]
description = "Bump the version, commit and tag (usage: vortan run release -- v1.0.0)"
cmd = '''
sh -c 'test -n "$1" || { echo "usage: vortan run release -- <version>" >&2; exit 2; }
python3 - "$1" <<"EOF" &&
import json, re, sys
# Rewrite only the version line of the [project] table, keeping its indent and line ending.
with open("pyproject.toml", newline="") as f:
    lines = f.readlines()
table = None
for i, line in enumerate(lines):
    header = re.match(r"\s*\[+\s*([^\]]*?)\s*\]+\s*(#.*)?$", line)
    if header:
        table = header.group(1)
    elif table == "project" and re.match(r"\s*version\s*=", line):
        indent = line[: len(line) - len(line.lstrip())]
        ending = line[len(line.rstrip("\r\n")):]
        lines[i] = indent + "version = " + json.dumps(sys.argv[1]) + ending
        break
else:
    sys.exit("release: no version line in the [project] table of pyproject.toml")
with open("pyproject.toml", "w", newline="") as f:
    f.writelines(lines)
EOF
git add pyproject.toml &&
git commit -m "chore: bump version to $1" &&
git tag "$1" &&
echo "Tagged $1; publish it with: git push origin HEAD --tags"' release'''
inputs = ["pyproject.toml"]
hint = "Needs a git repository in which pyproject.toml is tracked."
)toml";

// A TOML basic string; control characters (a file name may hold any) are
// escaped, so the written file always parses.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and be escaped by mistake.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char k_hex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += k_hex[byte >> 4];
      out += k_hex[byte & 0xf];
    } else {
      // Bytes from 0x80 up are copied as they are, so a UTF-8 name stays readable in the file.
      out += c;
    }
  }
  return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // The opening bracket already makes the size 1, so a larger size means an item was written
    // before and a comma is due. Two items give ["src/", "tests/"].
    out += (out.size() > 1 ? ", " : "") + quote(item);
  }
  return out + "]";
}

struct Task {
  std::string name = {};
  std::string description = {};
  std::string cmd = {};
  std::optional<std::string> cwd = {};
  std::vector<std::string> inputs = {};
  std::vector<std::string> outputs = {};
  std::vector<std::string> depends_on = {};
  std::vector<int> allow_exit_codes = {};
  std::optional<std::string> hint = {};
  bool unshared = false;
  // The command starts no Python, so the Python environment is no part of
  // its cache key.
  bool no_python = false;
};

std::string task_text(const Task& task) {
  std::string text = "[tasks." + task.name + "]\n";
  text += "description = " + quote(task.description) + "\n";
  text += "cmd = " + quote(task.cmd) + "\n";
  if (task.cwd) {
    text += "cwd = " + quote(*task.cwd) + "\n";
  }
  if (!task.inputs.empty()) {
    text += "inputs = " + list(task.inputs) + "\n";
  }
  if (!task.outputs.empty()) {
    text += "outputs = " + list(task.outputs) + "\n";
  }
  if (!task.depends_on.empty()) {
    text += "depends_on = " + list(task.depends_on) + "\n";
  }
  if (!task.allow_exit_codes.empty()) {
    text += "allow_exit_codes = [";
    for (std::size_t i = 0; i < task.allow_exit_codes.size(); ++i) {
      text += (i > 0 ? ", " : "") + std::to_string(task.allow_exit_codes[i]);
    }
    text += "]\n";
  }
  if (task.unshared) {
    text += "share = false\n";
  }
  if (task.no_python) {
    text += "python_env = false\n";
  }
  if (task.hint) {
    text += "hint = " + quote(*task.hint) + "\n";
  }
  return text;
}

// Keeps the order of first insertion, so the written lists follow the order in which callers add
// items.
void add_unique(std::vector<std::string>& items, const std::string& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) {
    items.push_back(item);
  }
}

// Fills in one template from the facts; collects the tasks, what was left
// out and the missing tools.
class Renderer {
 public:
  // Only a reference is kept, so the facts must outlive the Renderer.
  explicit Renderer(const ProjectFacts& facts) : facts_(facts) {}

  // Meant to be called once per object: tasks and notes are appended to the members and never
  // cleared, so a second call would repeat the first call's tasks.
  RenderedTemplate render(std::string_view name) {
    add_checks();
    // Django projects run their tests through manage.py, so add_django brings its own test task in
    // place of the pytest one.
    if (name == "django") {
      add_django();
    } else {
      add_pytest();
    }
    add_ci();
    if (name == "python") {
      add_release();
    } else if (name == "flask") {
      add_flask_server();
    } else if (name == "fastapi") {
      add_fastapi_server();
    }

    RenderedTemplate out;
    for (const auto& task : tasks_) {
      // The separator goes before each table except the first, which leaves one blank line between
      // tables and none at the start.
      out.body += (out.body.empty() ? "" : "\n") + task_text(task);
    }
    // The release task is ready-made text and not a Task, since task_text would squeeze its
    // multi-line script into a one-line quoted string.
    if (release_) {
      out.body += "\n" + std::string(k_release_task);
    }
    if (!left_out_.empty()) {
      // Each reason is written behind "#", so the body remains valid TOML. The same reasons are
      // also returned as plain strings.
      out.body += "\n# Left out by vortan init:\n";
      for (const auto& line : left_out_) {
        out.body += "# - " + line + "\n";
      }
    }
    out.left_out = left_out_;
    out.missing = missing_;
    return out;
  }

 private:
  // The command line for `tool` with `args`: through the lockfile's tool when
  // there is no virtual environment (the runner puts one on PATH itself).
  std::string command(std::string_view tool, std::string_view args) const {
    // With uv, "ruff" and "check ." give "uv run ruff check ."; with a virtual environment the
    // result is just "ruff check .". Empty arguments add no trailing space.
    std::string prefix = facts_.runner == ToolRunner::Uv       ? "uv run "
                         : facts_.runner == ToolRunner::Poetry ? "poetry run "
                                                               : "";
    std::string program(tool);
    // Must agree with find_tools in the scan, which looks for python3 in this same case.
    if (tool == "python" && facts_.runner == ToolRunner::Path) {
      program = "python3";
    }
    return prefix + program + (args.empty() ? "" : " ") + std::string(args);
  }

  bool installed(std::string_view tool) const {
    return std::find(facts_.installed.begin(), facts_.installed.end(), tool) !=
           facts_.installed.end();
  }

  // How to add `tool`; `dev` for tools only development needs.
  std::string how_to_add(std::string_view tool, bool dev) const {
    std::string name(tool);
    if (facts_.uv_lock) {
      return dev ? "uv add --dev " + name : "uv add " + name;
    }
    if (facts_.poetry_lock) {
      return dev ? "poetry add --group dev " + name : "poetry add " + name;
    }
    return pip() + " install " + name;
  }

  std::string pip() const {
    return (facts_.runner == ToolRunner::Venv ? facts_.venv + "/bin/python" : "python3") +
           " -m pip";
  }

  // How to install a dependency the project already declares, from that
  // declaration. Group names are outside input shown on the terminal: one
  // with characters beyond a plain name gets the command for everything.
  std::string how_to_install(const Declaration& where) const {
    bool plain =
        !where.group.empty() && std::all_of(where.group.begin(), where.group.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
        });
    using Kind = Declaration::Kind;
    switch (where.kind) {
      case Kind::Requirements:
        return (facts_.uv_lock ? std::string("uv pip") : pip()) + " install -r " + where.file;
      case Kind::Project:
        return facts_.uv_lock       ? "uv sync"
               : facts_.poetry_lock ? "poetry install"
                                    : pip() + " install -e .";
      case Kind::Extra:
        if (!plain) {
          break;
        }
        return facts_.uv_lock       ? "uv sync --extra " + where.group
               : facts_.poetry_lock ? "poetry install --extras " + where.group
                                    : pip() + " install -e '.[" + where.group + "]'";
      case Kind::Group:
        if (!plain) {
          break;
        }
        // uv installs the dev group unless told otherwise.
        if (facts_.uv_lock) {
          return where.group == "dev" ? "uv sync" : "uv sync --group " + where.group;
        }
        return pip() + " install --group " + where.group;
      case Kind::Poetry:
        return "poetry install";
      case Kind::PoetryGroup:
        return plain ? "poetry install --with " + where.group : "poetry install";
    }
    return facts_.uv_lock       ? "uv sync --all-extras --all-groups"
           : facts_.poetry_lock ? "poetry install --all-extras"
                                : pip() + " install -e .";
  }

  // The hint for a task calling `tool` when the tool is missing: installed
  // from where the project declares it, else added.
  std::optional<std::string> hint_for(std::string_view tool, bool dev) {
    if (installed(tool)) {
      return std::nullopt;
    }
    auto declared = std::find_if(facts_.declared.begin(), facts_.declared.end(),
                                 [&](const Declaration& d) { return d.name == tool; });
    std::string how =
        declared != facts_.declared.end() ? how_to_install(*declared) : how_to_add(tool, dev);
    add_unique(missing_, std::string(tool) + " (" + how + ")");
    return std::string(tool) +
           (declared != facts_.declared.end() ? " is declared but not installed; install it with: "
                                              : " is not installed; add it with: ") +
           how;
  }

  // The code, the tests (unless src/ holds them) and the tool settings, with
  // every workspace member's code, tests and settings.
  std::vector<std::string> code_inputs() const {
    std::vector<std::string> inputs = facts_.code;
    bool src = std::find(inputs.begin(), inputs.end(), "src/") != inputs.end();
    if (facts_.tests && !(src && facts_.tests->starts_with("src/"))) {
      add_unique(inputs, *facts_.tests);
    }
    for (const auto& member : facts_.members) {
      add_member_code(inputs, member);
    }
    for (const auto& file : facts_.config_files) {
      add_unique(inputs, file);
    }
    for (const auto& member : facts_.members) {
      add_unique(inputs, member.dir + "pyproject.toml");
    }
    return inputs;
  }

  // A member's code and its tests unless they lie inside its code.
  static void add_member_code(std::vector<std::string>& inputs, const WorkspaceMember& member) {
    for (const auto& path : member.code) {
      add_unique(inputs, path);
    }
    bool inside = std::any_of(member.code.begin(), member.code.end(), [&](const std::string& c) {
      return member.tests && c.ends_with("/") && member.tests->starts_with(c);
    });
    if (member.tests && !inside) {
      add_unique(inputs, *member.tests);
    }
  }

  // What the root's tests read: the code, the tests, the settings, the data
  // directories beside the code, and the workspace members' code.
  std::vector<std::string> test_inputs() const {
    std::vector<std::string> inputs = facts_.code;
    bool src = std::find(inputs.begin(), inputs.end(), "src/") != inputs.end();
    if (facts_.tests && !(src && facts_.tests->starts_with("src/"))) {
      add_unique(inputs, *facts_.tests);
    }
    for (const auto& dir : facts_.data_dirs) {
      add_unique(inputs, dir);
    }
    for (const auto& member : facts_.members) {
      for (const auto& path : member.code) {
        add_unique(inputs, path);
      }
    }
    for (const auto& file : facts_.config_files) {
      add_unique(inputs, file);
    }
    return inputs;
  }

  // pytest through the environment's interpreter when the environment sees
  // the system's packages but its bin directory lacks pytest: the pytest on
  // PATH would run under another interpreter, without the project's packages.
  std::string pytest_command() const {
    bool outside = std::find(facts_.outside_venv.begin(), facts_.outside_venv.end(), "pytest") !=
                   facts_.outside_venv.end();
    if (facts_.runner == ToolRunner::Venv && facts_.venv_system_site_packages && outside) {
      return command("python", "-m pytest");
    }
    return command("pytest", "");
  }

  // pytest exits 5 when it collects nothing, which only a tests directory
  // without test files yet may count as a pass.
  static std::vector<int> pytest_exit_codes(bool has_test_files) {
    return has_test_files ? std::vector<int>{} : std::vector<int>{0, 5};
  }

  void add_checks() {
    // Looked up once and shared by the three ruff tasks. If ruff is missing, its installation hint
    // replaces the advice to run the format task, which could not run either.
    auto ruff_hint = hint_for("ruff", true);
    tasks_.push_back(
        {.name = "format",
         .description = "Rewrite the code: ruff format, then ruff's safe fixes",
         .cmd = command("ruff", "format .") + " && " + command("ruff", "check --fix ."),
         .hint = ruff_hint});
    tasks_.push_back({.name = "check-format",
                      .description = "Check the formatting (changes nothing)",
                      .cmd = command("ruff", "format --check ."),
                      .inputs = code_inputs(),
                      .hint = ruff_hint.value_or("Run 'vortan run format' to fix it.")});
    tasks_.push_back({.name = "lint",
                      .description = "Lint with ruff (changes nothing)",
                      .cmd = command("ruff", "check ."),
                      .inputs = code_inputs(),
                      .hint = ruff_hint.value_or("Run 'vortan run format' to fix most problems.")});
    // These names must match the tasks added above, because other tasks list them in depends_on.
    checks_ = {"check-format", "lint"};
  }

  // The root's tests, and one task for each workspace member's tests, run
  // in the member's directory so that pytest takes the member's settings.
  // Tests depend on nothing: a formatting nit does not hold them up.
  void add_pytest() {
    auto pytest_hint = facts_.tests || std::any_of(facts_.members.begin(), facts_.members.end(),
                                                   [](const auto& m) { return m.tests; })
                           ? hint_for("pytest", true)
                           : std::nullopt;
    if (facts_.tests) {
      tasks_.push_back({.name = "test",
                        .description = "Run the tests with pytest",
                        .cmd = pytest_command(),
                        .inputs = test_inputs(),
                        .allow_exit_codes = pytest_exit_codes(facts_.has_test_files),
                        .hint = pytest_hint});
      tests_.emplace_back("test");
    } else if (facts_.members.empty()) {
      left_out_.emplace_back("test: no tests directory (tests/ or test/) was found");
    }
    for (const auto& member : facts_.members) {
      std::string name = "test-" + member.name;
      if (!member.tests) {
        left_out_.push_back(name + ": no tests directory in " + member.dir);
        continue;
      }
      std::vector<std::string> inputs;
      add_member_code(inputs, member);
      for (const auto& used : member.uses) {
        for (const auto& other : facts_.members) {
          if (other.name == used) {
            for (const auto& path : other.code) {
              add_unique(inputs, path);
            }
          }
        }
      }
      add_unique(inputs, member.dir + "pyproject.toml");
      for (const auto& file : facts_.config_files) {
        add_unique(inputs, file);
      }
      std::string dir = member.dir.substr(0, member.dir.size() - 1);
      tasks_.push_back({.name = name,
                        .description = "Run the tests of " + dir + " with pytest",
                        .cmd = pytest_command(),
                        .cwd = dir,
                        .inputs = inputs,
                        .allow_exit_codes = pytest_exit_codes(member.has_test_files),
                        .hint = pytest_hint});
      tests_.push_back(name);
    }
  }

  void add_ci() {
    std::vector<std::string> depends_on = checks_;
    depends_on.insert(depends_on.end(), tests_.begin(), tests_.end());
    tasks_.push_back({.name = "ci",
                      .description = "Every check and the tests, as CI runs them",
                      .cmd = "echo 'All checks passed.'",
                      .depends_on = depends_on,
                      .no_python = true});
  }

  void add_release() {
    // The release script replaces a version line in the [project] table, so it has nothing to edit
    // when the version is not written there literally.
    if (facts_.static_version) {
      release_ = true;
    } else {
      left_out_.emplace_back("release: no pyproject.toml with a literal [project] version to bump");
    }
  }

  void add_flask_server() {
    if (!facts_.flask_app) {
      left_out_.emplace_back(
          "serve: no Flask app was found (a create_app() in a package's __init__.py, or a "
          "module-level app = Flask(...))");
      return;
    }
    // --app is an option of flask itself and has to stand before the run subcommand, whereas
    // --debug belongs to run.
    tasks_.push_back({.name = "serve",
                      .description = "Flask development server (never cached)",
                      .cmd = command("flask", "--app " + *facts_.flask_app + " run --debug"),
                      .hint = hint_for("flask", false)});
  }

  void add_fastapi_server() {
    if (!facts_.fastapi_app) {
      left_out_.emplace_back("serve: no module-level FastAPI() application object was found");
      return;
    }
    // For a module below src/ the arguments become, for example, "shop.main:app --reload --app-dir
    // src".
    std::string args = *facts_.fastapi_app + " --reload";
    if (facts_.fastapi_app_dir) {
      args += " --app-dir " + *facts_.fastapi_app_dir;
    }
    tasks_.push_back({.name = "serve",
                      .description = "Uvicorn development server with reload (never cached)",
                      .cmd = command("uvicorn", args),
                      .hint = hint_for("uvicorn", false)});
  }

  void add_django() {
    bool manage_py =
        std::find(facts_.code.begin(), facts_.code.end(), "manage.py") != facts_.code.end();
    if (!manage_py) {
      left_out_.emplace_back("migrate, test, serve: no manage.py was found");
      return;
    }
    auto python_hint = hint_for("python", false);
    Task migrate{.name = "migrate",
                 .description = "Apply the database migrations",
                 .cmd = command("python", "manage.py migrate"),
                 .inputs = facts_.django_migrations,
                 .hint = python_hint};
    if (facts_.django_settings) {
      migrate.inputs.push_back(*facts_.django_settings);
    }
    if (facts_.django_sqlite) {
      migrate.outputs = {"db.sqlite3"};
    } else {
      // Without a declared output another machine's result would say
      // nothing about this one's database.
      migrate.unshared = true;
    }
    tasks_.push_back(migrate);

    std::vector<std::string> depends_on;
    if (facts_.django_manifest_static) {
      tasks_.push_back({.name = "collectstatic",
                        .description = "Collect the static files the manifest storage needs",
                        .cmd = command("python", "manage.py collectstatic --noinput"),
                        .hint = python_hint});
      depends_on.emplace_back("collectstatic");
    }
    tasks_.push_back({.name = "test",
                      .description = "Run the Django tests",
                      .cmd = command("python", "manage.py test"),
                      .inputs = test_inputs(),
                      .depends_on = depends_on,
                      .hint = python_hint});
    tests_.emplace_back("test");
    tasks_.push_back({.name = "serve",
                      .description = "Django development server (never cached)",
                      .cmd = command("python", "manage.py runserver"),
                      .depends_on = {"migrate"},
                      .hint = python_hint});
  }

  const ProjectFacts& facts_;
  std::vector<Task> tasks_;
  std::vector<std::string> checks_;
  std::vector<std::string> left_out_;
  std::vector<std::string> missing_;
  std::vector<std::string> tests_;
  bool release_ = false;
};

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<const ProjectTemplate> project_templates() { return k_templates; }

RenderedTemplate render_template(std::string_view name, const ProjectFacts& facts) {
  // Checked first because the Renderer does not reject an unknown name. The fallback reports
  // nothing left out and nothing missing.
  bool known = std::any_of(k_templates.begin(), k_templates.end(),
                           [&](const ProjectTemplate& t) { return t.name == name; });
  if (!known) {
    return {.body = std::string(k_fallback_body), .left_out = {}, .missing = {}};
  }
  return Renderer(facts).render(name);
}

}  // namespace vortan
