#!/usr/bin/env python3
"""Writes a synthetic project of trivial tasks for timing `vortan run`.

    make_project.py chain N DIR    # t0 <- t1 <- ... <- t{N-1}, each `true`
    make_project.py fanout N DIR   # t0 ... t{N-1}, independent, tagged "fan"
    make_project.py unbalanced 0 DIR
        # eight independent 200 ms checks declared before a chain of five
        # 200 ms steps; "all" depends on the checks and the last step
    make_project.py ci 0 DIR
        # docs 0.6 s, lint 0.4 s, typecheck 1.0 s and test 2.0 s, listed in
        # that order as the dependencies of "all"
    make_project.py cached-chain N DIR   # the chain and the fan again, each
    make_project.py cached-fan N DIR     # task over three files of its own
        # and cacheable: vortan keys each on its inputs; make and ninja keep
        # a stamp per task that depends on the same three files

The same workload is written as vortan.toml, a Makefile, a build.ninja and a
dodo.py so that the four runners can be timed on identical graphs. Targets
are phony (make), never created (ninja) or without dependencies (doit), so
every run executes every command.
"""
import pathlib
import sys


def main() -> None:
    shape, count, directory = sys.argv[1], int(sys.argv[2]), pathlib.Path(sys.argv[3])
    if shape in ("unbalanced", "ci"):
        timed_graph(shape, directory)
        return
    if shape in ("cached-chain", "cached-fan") and count >= 1:
        cached_graph(shape == "cached-chain", count, directory)
        return
    if shape not in ("chain", "fanout") or count < 1:
        sys.exit(__doc__)
    directory.mkdir(parents=True, exist_ok=True)
    names = [f"t{i}" for i in range(count)]
    deps = {name: ([names[i - 1]] if shape == "chain" and i > 0 else []) for i, name in enumerate(names)}

    toml = []
    for name in names:
        toml.append(f"[tasks.{name}]\ncmd = \"true\"\n")
        if deps[name]:
            toml.append(f"depends_on = [\"{deps[name][0]}\"]\n")
        if shape == "fanout":
            toml.append("tags = [\"fan\"]\n")
    (directory / "vortan.toml").write_text("".join(toml))

    # No built-in rules, as a make user timing a build would write it:
    # otherwise make looks for a way to remake every name it meets.
    make = ["MAKEFLAGS += --no-builtin-rules\n.SUFFIXES:\n", f".PHONY: all {' '.join(names)}\n", f"all: {names[-1] if shape == 'chain' else ' '.join(names)}\n"]
    for name in names:
        make.append(f"{name}: {' '.join(deps[name])}\n\t@true\n")
    (directory / "Makefile").write_text("".join(make))

    ninja = ["rule run\n  command = true\n"]
    for name in names:
        order = f" | {' '.join(deps[name])}" if deps[name] else ""
        ninja.append(f"build {name}: run{order}\n")
    ninja.append(f"build all: phony {names[-1] if shape == 'chain' else ' '.join(names)}\ndefault all\n")
    (directory / "build.ninja").write_text("".join(ninja))

    dodo = []
    for name in names:
        task_dep = f", 'task_dep': {deps[name]!r}" if deps[name] else ""
        dodo.append(f"def task_{name}():\n    return {{'actions': ['true']{task_dep}}}\n\n")
    (directory / "dodo.py").write_text("".join(dodo))


def cached_graph(chain: bool, count: int, directory: pathlib.Path) -> None:
    """Tasks whose three input files are their own; a chain when `chain`."""
    (directory / "src").mkdir(parents=True, exist_ok=True)
    names = [f"t{i}" for i in range(count)]
    files = {name: [f"src/{name}_{k}.py" for k in range(3)] for name in names}
    for name in names:
        for path in files[name]:
            (directory / path).write_text(f"# {path}\n")
    deps = {name: ([names[i - 1]] if chain and i > 0 else []) for i, name in enumerate(names)}
    toml = []
    for name in names:
        toml.append(f"[tasks.{name}]\ncmd = \"true\"\n")
        toml.append("inputs = [" + ", ".join(f'"{path}"' for path in files[name]) + "]\n")
        if deps[name]:
            toml.append(f"depends_on = [\"{deps[name][0]}\"]\n")
        if not chain:
            toml.append("tags = [\"fan\"]\n")
    (directory / "vortan.toml").write_text("".join(toml))
    top = names[-1:] if chain else names
    make = ["MAKEFLAGS += --no-builtin-rules\n.SUFFIXES:\n.PHONY: all\n",
            "all: " + " ".join(f".stamps/{name}" for name in top) + "\n"]
    for name in names:
        after = "".join(f" .stamps/{dep}" for dep in deps[name])
        make.append(f".stamps/{name}: {' '.join(files[name])}{after}\n\t@mkdir -p .stamps && touch $@\n")
    (directory / "Makefile").write_text("".join(make))
    ninja = ["rule stamp\n  command = mkdir -p .stamps && touch $out\n"]
    for name in names:
        after = "".join(f" .stamps/{dep}" for dep in deps[name])
        ninja.append(f"build .stamps/{name}: stamp {' '.join(files[name])}{after}\n")
    ninja.append("build all: phony " + " ".join(f".stamps/{name}" for name in top) + "\ndefault all\n")
    (directory / "build.ninja").write_text("".join(ninja))


def timed_graph(shape: str, directory: pathlib.Path) -> None:
    """Tasks that sleep, so that the order in which they start decides the
    wall time; "all" is a task that does nothing."""
    if shape == "unbalanced":
        checks = [f"check{i}" for i in range(1, 9)]
        steps = [f"step{i}" for i in range(1, 6)]
        tasks = {name: (0.2, []) for name in checks}
        for i, name in enumerate(steps):
            tasks[name] = (0.2, [steps[i - 1]] if i > 0 else [])
        tasks["all"] = (0, checks + [steps[-1]])
    else:
        tasks = {"docs": (0.6, []), "lint": (0.4, []), "typecheck": (1.0, []), "test": (2.0, [])}
        tasks["all"] = (0, list(tasks))
    directory.mkdir(parents=True, exist_ok=True)

    def command(seconds):
        return f"sleep {seconds}" if seconds else "true"

    toml = []
    for name, (seconds, deps) in tasks.items():
        toml.append(f"[tasks.{name}]\ncmd = \"{command(seconds)}\"\n")
        if deps:
            toml.append("depends_on = [" + ", ".join(f'"{d}"' for d in deps) + "]\n")
    (directory / "vortan.toml").write_text("".join(toml))
    make = [f".PHONY: {' '.join(tasks)}\n"]
    for name, (seconds, deps) in tasks.items():
        make.append(f"{name}: {' '.join(deps)}\n\t@{command(seconds)}\n")
    (directory / "Makefile").write_text("".join(make))
    ninja = ["rule run\n  command = $cmd\n"]
    for name, (seconds, deps) in tasks.items():
        order = f" | {' '.join(deps)}" if deps else ""
        ninja.append(f"build {name}: run{order}\n  cmd = {command(seconds)}\n")
    ninja.append("default all\n")
    (directory / "build.ninja").write_text("".join(ninja))
    dodo = []
    for name, (seconds, deps) in tasks.items():
        task_dep = f", 'task_dep': {deps!r}" if deps else ""
        dodo.append(f"def task_{name}():\n    return {{'actions': ['{command(seconds)}']{task_dep}}}\n\n")
    (directory / "dodo.py").write_text("".join(dodo))


if __name__ == "__main__":
    main()
