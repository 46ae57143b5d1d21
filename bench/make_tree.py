#!/usr/bin/env python3
"""Generates the tree workload for the fingerprint benchmarks.

    make_tree.py OUT_DIR
    make_tree.py --files N [--size BYTES] OUT_DIR

OUT_DIR receives a project with 20,000 Python files of about 2 KiB under
src/ (src/pkgN/modN/subN/fileN.py), a gitignored build/ and a .venv/ with
many files, a .git directory, and three sets of ten tasks:

  t0..t9  inputs cover one package each ("src/pkgN/**/*.py");
  s0..s9  every task has the same input, "src/**/*.py" (all 20,000 files);
  v0..v9  each task has a different kind of input list: directories, globs,
          "." and "./" forms, overlapping one another.

The same tasks are written for make and ninja (a stamp per task, depending
on its files by mtime) and, for t0..t9, for doit (file_dep), so a no-op
second run can be compared across them. Each peer's file is written as its
users write one: make names the shared sources once in a variable, ninja
once per package and once over all of them in phony edges.

With --files, OUT_DIR instead receives a large flat workload: N files of
BYTES (default 1,024) under src/ (src/aNN/bNN/fileN.py, at most 100 files a
directory), ten tasks s0..s9 whose input is all of them ("src/**/*.py"), and
build.ninja with one phony edge over the sources that each stamp depends on.
Files are written with os.open/os.write, so a million of them take about a
minute.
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


# The varied set: what each task selects, as vortan inputs and as the list of
# files make and ninja need spelt out.
VARIED = [
    ["src/pkg0"],
    ["src/pkg1/"],
    ["src/**/*.py"],
    ["."],
    ["src/pkg2/mod0", "src/pkg2/mod1/**/*.py"],
    ["src/pkg3/**/*.py", "./src/pkg4"],
    ["src"],
    ["src/pkg5/mod*/sub1/*.py"],
    ["./src/pkg6/", "src/pkg7/mod3"],
    ["src/pkg8/mod3/sub4", "src/pkg9/**/file1*.py"],
]


def varied_files(all_files, inputs):
    import fnmatch
    chosen = []
    for path in all_files:
        for text in inputs:
            if any(c in text for c in "*?[{"):
                pattern = text.replace("**/", "*")
                if fnmatch.fnmatchcase(path, pattern):
                    chosen.append(path)
                    break
            else:
                base = text.removeprefix("./").rstrip("/")
                if base in ("", ".") or path == base or path.startswith(base + "/"):
                    chosen.append(path)
                    break
    return chosen


def large_tree(out, count, size):
    rng = random.Random(7)
    alphabet = b"abcdefghijklmnopqrstuvwxyz \n"
    pool = bytes(rng.choice(alphabet) for _ in range(size + 4096))
    paths = []
    made = set()
    for n in range(count):
        a, b = n // 10000, (n // 100) % 100
        folder = os.path.join(out, "src", f"a{a:02d}", f"b{b:02d}")
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        relative = f"src/a{a:02d}/b{b:02d}/file{n % 100}.py"
        paths.append(relative)
        fd = os.open(os.path.join(out, relative), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        start = n % 4096
        os.write(fd, pool[start:start + size])
        os.close(fd)
    toml = [f'[tasks.s{n}]\ncmd = "true"\ninputs = ["src/**/*.py"]\n' for n in range(10)]
    write(os.path.join(out, "vortan.toml"), "\n".join(toml))
    ninja = ["rule stamp", "  command = mkdir -p .stamps && touch $out", "",
             "build sources: phony " + " ".join(paths)]
    ninja += [f"build .stamps/s{n}: stamp sources" for n in range(10)]
    ninja += ["build s: phony " + " ".join(f".stamps/s{n}" for n in range(10)), "default s"]
    write(os.path.join(out, "build.ninja"), "\n".join(ninja) + "\n")
    write(os.path.join(out, ".tree-files"), f"{count} {size}\n")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--files":
        count = int(sys.argv[2])
        size = 1024
        rest = sys.argv[3:]
        if len(rest) == 3 and rest[0] == "--size":
            size = int(rest[1])
            rest = rest[2:]
        if len(rest) != 1:
            sys.exit(__doc__)
        large_tree(rest[0], count, size)
        return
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
    all_files = [f for pkg in range(PACKAGES) for f in task_files(out, pkg)]
    # Stamps for make and ninja: task name -> the files it depends on. The
    # "." task also sees the project's own files; those never change here.
    deps = {name: task_files(out, pkg) for pkg, name in enumerate(tasks)}
    deps.update({f"s{n}": all_files for n in range(10)})
    deps.update({f"v{n}": varied_files(all_files, inputs) for n, inputs in enumerate(VARIED)})
    toml = []
    for pkg, name in enumerate(tasks):
        toml.append(f'[tasks.{name}]\ncmd = "true"\ninputs = ["src/pkg{pkg}/**/*.py"]\n')
    for n in range(10):
        toml.append(f'[tasks.s{n}]\ncmd = "true"\ninputs = ["src/**/*.py"]\n')
    for n, inputs in enumerate(VARIED):
        listed = ", ".join(f'"{text}"' for text in inputs)
        toml.append(f'[tasks.v{n}]\ncmd = "true"\ninputs = [{listed}]\n')
    write(os.path.join(out, "vortan.toml"), "\n".join(toml))

    # As a ninja user writes it: the sources many stamps share are named once,
    # by a phony edge (one per package, one over all of them), and each stamp
    # depends on those; only the irregular selections are spelt out.
    ninja = ["rule stamp", "  command = mkdir -p .stamps && touch $out", ""]
    for pkg in range(PACKAGES):
        ninja.append(f"build pkg{pkg}: phony " + " ".join(deps[tasks[pkg]]))
    ninja.append("build sources: phony " + " ".join(f"pkg{pkg}" for pkg in range(PACKAGES)))
    for name, files in deps.items():
        if name in tasks:
            ninja.append(f"build .stamps/{name}: stamp pkg{tasks.index(name)}")
        elif files is all_files:
            ninja.append(f"build .stamps/{name}: stamp sources")
        else:
            ninja.append(f"build .stamps/{name}: stamp " + " ".join(files))
    for group in "tsv":
        names = " ".join(f".stamps/{group}{n}" for n in range(10))
        ninja.append(f"build {group}: phony {names}")
    ninja.append("default t")
    write(os.path.join(out, "build.ninja"), "\n".join(ninja) + "\n")

    # No built-in rules: otherwise make looks for a way to remake each of the
    # 20,000 sources, and the comparison would time that search.
    make = ["MAKEFLAGS += --no-builtin-rules", ".SUFFIXES:", ".PHONY: all t s v",
            "all: t", "ALL := " + " ".join(all_files), ""]
    for group in "tsv":
        make.append(f"{group}: " + " ".join(f".stamps/{group}{n}" for n in range(10)))
    for name, files in deps.items():
        listed = "$(ALL)" if files is all_files else " ".join(files)
        make.append(f".stamps/{name}: {listed}")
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
