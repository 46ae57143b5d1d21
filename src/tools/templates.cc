#include "tools/templates.h"

#include <array>

namespace vortan {

namespace {

// The release task runs its steps in an inner `sh -c '...' release`, so the
// version appended after `--` becomes that shell's `$1`; with nothing appended
// it stops with a usage message before touching any file. Its first word stays
// a program (`sh`) so that the pre-flight lookup finds it. The script uses no
// `${`, which command interpolation would expand, and no line of it starts
// with "[tasks.", which the pyproject append path would rewrite.
constexpr std::string_view k_python_body = R"toml([tasks.format]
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
git push origin HEAD --tags' release'''
inputs = ["pyproject.toml"]
)toml";

constexpr std::string_view k_fastapi_body = R"toml([tasks.run]
cmd = "uvicorn app.main:app --reload"
inputs = ["app/"]

[tasks.test]
cmd = "pytest"
inputs = ["app/", "tests/"]
)toml";

constexpr std::string_view k_flask_body = R"toml([tasks.run]
cmd = "flask run"
inputs = ["app/"]
)toml";

constexpr std::string_view k_django_body = R"toml([tasks.migrate]
cmd = "python manage.py migrate"
inputs = ["."]

[tasks.test]
cmd = "python manage.py test"
inputs = ["."]
)toml";

constexpr std::string_view k_fallback_body = R"toml([tasks.hello]
cmd = "echo 'Hello from Vortan!'"
)toml";

constexpr std::array<ProjectTemplate, 4> k_templates = {{
    {"python", "Standard Python (Ruff, Pytest, Release automation)", k_python_body},
    {"fastapi", "FastAPI web project (Uvicorn, Ruff, Pytest)", k_fastapi_body},
    {"flask", "Flask web project (Dev server, Ruff, Pytest)", k_flask_body},
    {"django", "Django project (Manage.py, Migrations, Ruff)", k_django_body},
}};

}  // namespace

std::span<const ProjectTemplate> project_templates() { return k_templates; }

std::string_view template_body(std::string_view name) {
  for (const auto& t : k_templates) {
    if (t.name == name) {
      return t.body;
    }
  }
  return k_fallback_body;
}

}  // namespace vortan
