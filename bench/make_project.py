#!/usr/bin/env python3
"""Writes a synthetic project of trivial tasks for timing `vortan run`.

    make_project.py chain N DIR    # t0 <- t1 <- ... <- t{N-1}, each `true`
    make_project.py fanout N DIR   # t0 ... t{N-1}, independent, tagged "fan"

The same workload is written as vortan.toml, a Makefile, a build.ninja and a
dodo.py so that the four runners can be timed on identical graphs. Targets
are phony (make), never created (ninja) or without dependencies (doit), so
every run executes every command.
"""
import pathlib
import sys


def main() -> None:
    shape, count, directory = sys.argv[1], int(sys.argv[2]), pathlib.Path(sys.argv[3])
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

    make = [f".PHONY: all {' '.join(names)}\n", f"all: {names[-1] if shape == 'chain' else ' '.join(names)}\n"]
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


if __name__ == "__main__":
    main()
