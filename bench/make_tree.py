#!/usr/bin/env python3
"""Generates the tree workload for the fingerprint benchmarks.

    make_tree.py OUT_DIR

OUT_DIR receives a project with 20,000 Python files of about 2 KiB under
src/ (src/pkgN/modN/subN/fileN.py), a gitignored build/ and a .venv/ with
many files, a .git directory, and ten tasks whose inputs cover one package
each ("src/pkgN/**/*.py"). The same ten tasks are written for make (a stamp
per task, depending on its files by mtime) and for doit (file_dep), so a
no-op second run can be compared across the three.
"""

import os
import random
import sys

PACKAGES = 10
MODULES = 10
SUBS = 10
FILES = 20  # per leaf directory: 10 * 10 * 10 * 20 = 20,000 files
FILE_SIZE = 2048
BUILD_FILES = 5000
VENV_FILES = 10000


def text(rng, size):
    words = ["def", "return", "self", "value", "import", "class", "for", "in", "if", "else"]
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(8)) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out)[:size]


def write(path, contents):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(contents)


def task_files(out, pkg):
    files = []
    for mod in range(MODULES):
        for sub in range(SUBS):
            for n in range(FILES):
                files.append(f"src/pkg{pkg}/mod{mod}/sub{sub}/file{n}.py")
    return files


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    rng = random.Random(42)
    for pkg in range(PACKAGES):
        for path in task_files(out, pkg):
            write(os.path.join(out, path), text(rng, FILE_SIZE))
    for n in range(BUILD_FILES):
        write(os.path.join(out, f"build/lib/part{n % 50}/out{n}.py"), text(rng, 512))
    for n in range(VENV_FILES):
        write(os.path.join(out, f".venv/lib/python3/site-packages/pkg{n % 100}/m{n}.py"),
              text(rng, 512))
    write(os.path.join(out, ".git/HEAD"), "ref: refs/heads/main\n")
    os.makedirs(os.path.join(out, ".git/info"), exist_ok=True)
    write(os.path.join(out, ".gitignore"), "build/\n__pycache__/\n*.pyc\n")

    tasks = [f"t{pkg}" for pkg in range(PACKAGES)]
    toml = []
    for pkg, name in enumerate(tasks):
        toml.append(f'[tasks.{name}]\ncmd = "true"\ninputs = ["src/pkg{pkg}/**/*.py"]\n')
    write(os.path.join(out, "vortan.toml"), "\n".join(toml))

    # No built-in rules: otherwise make looks for a way to remake each of the
    # 20,000 sources, and the comparison would time that search.
    make = ["MAKEFLAGS += --no-builtin-rules", ".SUFFIXES:", ".PHONY: all", "all: " + " ".join(f".stamps/{t}" for t in tasks), ""]
    for pkg, name in enumerate(tasks):
        make.append(f".stamps/{name}: " + " ".join(task_files(out, pkg)))
        make.append("\t@mkdir -p .stamps && touch $@")
        make.append("")
    write(os.path.join(out, "Makefile"), "\n".join(make))

    dodo = ["import glob", ""]
    for pkg, name in enumerate(tasks):
        dodo.append(f"def task_{name}():")
        dodo.append(f"    return {{'actions': ['true'], "
                    f"'file_dep': glob.glob('src/pkg{pkg}/**/*.py', recursive=True)}}")
        dodo.append("")
    write(os.path.join(out, "dodo.py"), "\n".join(dodo))


if __name__ == "__main__":
    main()
