#!/usr/bin/env python3
"""Checks the JSON Schema for editors (schema/) against the program.

    check_schema.py CHECK --source DIR --vortan PROGRAM --keys PRINT_KEYS

CHECK is one of:
  keys       the schema names exactly the keys the program knows (top level,
             task, [cache]), apart from the PENDING keys below
  examples   every configuration in the repository validates: examples/,
             and the TOML blocks of README.md and the manual (docs/*.md)
  templates  the file `vortan init NAME` writes validates, for every built-in
             template, both as vortan.toml and appended to a pyproject.toml
  rejects    a wrong type, a value out of range and an unknown key are
             rejected by the schema, as the program refuses or flags them,
             in vortan.toml and under [tool.vortan]

Exits 77 (skipped) when the Python jsonschema package is missing.
"""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import tomllib

try:
    import jsonschema
except ImportError:
    print("skipped: the Python package jsonschema is missing (Debian: python3-jsonschema)")
    sys.exit(77)

# Task keys the schema already describes while the change that teaches them to
# the program is still on its way. Each entry goes once `vortan` knows the key;
# the check fails on an entry the program already knows.
PENDING: set[str] = set()


class Schemas:
    def __init__(self, source: pathlib.Path):
        directory = source / "schema"
        self.config = json.loads((directory / "vortan.schema.json").read_text())
        self.pyproject = json.loads((directory / "pyproject.schema.json").read_text())
        for schema in (self.config, self.pyproject):
            jsonschema.Draft7Validator.check_schema(schema)
        # pyproject.schema.json refers to vortan.schema.json by a relative
        # reference; it is resolved from memory, never by opening anything.
        self.config_validator = jsonschema.Draft7Validator(self.config)
        try:
            from referencing import Registry, Resource
        except ImportError:  # jsonschema before 4.18
            resolver = jsonschema.RefResolver("", self.pyproject,
                                              store={"vortan.schema.json": self.config})
            self.pyproject_validator = jsonschema.Draft7Validator(self.pyproject,
                                                                  resolver=resolver)
        else:
            registry = Registry().with_resource("vortan.schema.json",
                                                Resource.from_contents(self.config))
            self.pyproject_validator = jsonschema.Draft7Validator(self.pyproject,
                                                                  registry=registry)

    def config_errors(self, document: dict) -> list[str]:
        return [describe(e) for e in self.config_validator.iter_errors(document)]

    def pyproject_errors(self, document: dict) -> list[str]:
        return [describe(e) for e in self.pyproject_validator.iter_errors(document)]


def describe(error) -> str:
    where = "/".join(str(p) for p in error.absolute_path) or "(top)"
    return f"{where}: {error.message}"


def isolated_env(home: str) -> dict:
    """The environment for a run of the program: no per-user configuration."""
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))


def program_keys(args) -> dict:
    out = subprocess.run([args.keys], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def check_keys(args, schemas: Schemas) -> list[str]:
    known = program_keys(args)
    config = schemas.config
    problems = []

    def compare(what: str, schema_keys: set, program: set, pending: set = frozenset()):
        for key in sorted(program - schema_keys):
            problems.append(f"{what}: the program knows '{key}', the schema lacks it")
        for key in sorted(schema_keys - program - pending):
            problems.append(f"{what}: the schema has '{key}', the program does not know it")
        for key in sorted(pending & program):
            problems.append(f"{what}: '{key}' is known to the program now: remove it from PENDING")

    compare("top level", set(config["properties"]), set(known["top"]))
    compare("task", set(config["definitions"]["task"]["properties"]), set(known["tasks"]), PENDING)
    compare("[cache]", set(config["definitions"]["cache"]["properties"]), set(known["cache"]))
    for name, definition in config["definitions"]["task"]["properties"].items():
        if not definition.get("description"):
            problems.append(f"task key '{name}' has no description")
    return problems


# A TOML block of the README or the manual that configures vortan: a whole file or a
# fragment of one (a [cache] table alone, say).
README_BLOCK = re.compile(r"^```toml\n(.*?)^```", re.M | re.S)


def check_examples(args, schemas: Schemas) -> list[str]:
    problems = []
    checked = 0
    for path in sorted((args.source / "examples").rglob("*.toml")):
        if ".vortan" in path.parts:
            continue
        document = tomllib.loads(path.read_text())
        if path.name == "pyproject.toml":
            errors = schemas.pyproject_errors(document)
        else:
            errors = schemas.config_errors(document)
        problems += [f"{path.relative_to(args.source)}: {e}" for e in errors]
        checked += 1
    manual = sorted(p.relative_to(args.source).as_posix() for p in (args.source / "docs").glob("*.md"))
    for readme in ["README.md", "packaging/README.md", *manual]:
        text = (args.source / readme).read_text()
        for number, block in enumerate(README_BLOCK.findall(text), 1):
            document = tomllib.loads(block)
            config = document.get("tool", {}).get("vortan", document)
            config.setdefault("tasks", {})
            problems += [f"{readme}, TOML block {number}: {e}"
                         for e in schemas.config_errors(config)]
            checked += 1
    if checked < 2:
        problems.append(f"only {checked} configurations found: is --source the repository?")
    return problems


def check_templates(args, schemas: Schemas) -> list[str]:
    problems = []
    names = program_keys(args)["templates"]
    if not names:
        problems.append("the program reports no init templates")
    for name in names:
        for form in ("vortan.toml", "pyproject.toml"):
            with tempfile.TemporaryDirectory() as directory:
                project = pathlib.Path(directory)
                if form == "pyproject.toml":
                    (project / form).write_text('[project]\nname = "app"\nversion = "0.1.0"\n')
                result = subprocess.run(
                    [args.vortan, "init", name], cwd=project, capture_output=True, text=True,
                    stdin=subprocess.DEVNULL, env=isolated_env(directory))
                label = f"init {name} ({form})"
                if result.returncode != 0:
                    problems.append(f"{label}: exit {result.returncode}: {result.stderr}")
                    continue
                document = tomllib.loads((project / form).read_text())
                if form == "pyproject.toml":
                    if "vortan" not in document.get("tool", {}):
                        problems.append(f"{label}: no [tool.vortan] table written")
                    errors = schemas.pyproject_errors(document)
                else:
                    errors = schemas.config_errors(document)
                problems += [f"{label}: {e}" for e in errors]
    return problems


# Each case: a vortan.toml the schema must reject, and what the program does
# with it: "error" (it refuses the file), "warning" (it names the key on
# standard error and goes on) or None (nothing to compare at load time).
REJECTED = [
    ("cmd not a string", '[tasks.a]\ncmd = 1\n', "error"),
    ("boolean written as a string", '[tasks.a]\ncmd = "x"\nignore_errors = "yes"\n', "error"),
    ("inputs not a list", '[tasks.a]\ncmd = "x"\ninputs = "src/"\n', "error"),
    ("exit code beyond 32 bits", '[tasks.a]\ncmd = "x"\nallow_exit_codes = [3000000000]\n', "error"),
    ("variable not a string", '[vars]\nN = 1\n[tasks.a]\ncmd = "x"\n', "error"),
    ("task without cmd", '[tasks.a]\ndescription = "x"\n', "error"),
    ("no tasks table", '[vars]\nN = "1"\n', "error"),
    ("unknown task key", '[tasks.a]\ncmd = "x"\ndepend_on = ["b"]\n', "warning"),
    ("unknown top-level key", '[task.a]\ncmd = "x"\n[tasks.b]\ncmd = "y"\n', "warning"),
    ("unknown [cache] key", '[cache]\nurl = "http://h"\n[tasks.a]\ncmd = "x"\n', "warning"),
    ("cache mode outside its values", '[cache]\nmode = "write"\n[tasks.a]\ncmd = "x"\n', None),
]


def check_rejects(args, schemas: Schemas) -> list[str]:
    problems = []
    for label, text, program in REJECTED:
        if not schemas.config_errors(tomllib.loads(text)):
            problems.append(f"{label}: the schema accepts it")
        if program is None:
            continue
        with tempfile.TemporaryDirectory() as directory:
            pathlib.Path(directory, "vortan.toml").write_text(text)
            result = subprocess.run([args.vortan, "tasks"], cwd=directory, capture_output=True,
                                    text=True, stdin=subprocess.DEVNULL,
                                    env=isolated_env(directory))
        if program == "error" and result.returncode == 0:
            problems.append(f"{label}: the program loads it (the schema and the program disagree)")
        if program == "warning" and (result.returncode != 0 or "Unknown key" not in result.stderr):
            problems.append(f"{label}: the program does not warn: exit {result.returncode}, "
                            f"stderr {result.stderr!r}")
    wrong = {"project": {"name": "app"}, "tool": {"vortan": {"tasks": {"a": {"cmd": 1}}}}}
    if not schemas.pyproject_errors(wrong):
        problems.append("pyproject.toml: a wrong type under [tool.vortan] is accepted")
    accepted = '[tasks.a]\ncmd = "x"\ntimeout = 2.5\nenv = { A = "${B:-c}" }\nshare = false\n'
    problems += [f"accepted case: {e}" for e in schemas.config_errors(tomllib.loads(accepted))]
    return problems


CHECKS = {
    "keys": check_keys,
    "examples": check_examples,
    "templates": check_templates,
    "rejects": check_rejects,
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--source", type=pathlib.Path, required=True)
    parser.add_argument("--vortan", type=pathlib.Path, required=True)
    parser.add_argument("--keys", type=pathlib.Path, required=True)
    args = parser.parse_args()
    # The program runs in temporary directories: paths must not be relative.
    args.source, args.vortan, args.keys = (p.resolve() for p in (args.source, args.vortan, args.keys))
    problems = CHECKS[args.check](args, Schemas(args.source))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
