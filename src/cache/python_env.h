#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortan {

// A file at the project root that pins the environment (a lockfile or a
// requirements file) and the SHA-256 of its content.
struct PinFile {
  std::string name;
  std::string digest;

  bool operator==(const PinFile&) const = default;
};

// The Python environment a project's tasks run in, as far as it can be known
// without starting Python: part of every task's cache key.
struct PythonEnv {
  // ".venv" or "venv"; empty when the interpreter is the `python3` on PATH.
  std::string venv;
  // From the venv's `pyvenv.cfg` ("CPython", "3.11.7"); empty when unknown.
  std::string implementation;
  std::string version;
  // The interpreter program's real path, its file name ("python3.11") and
  // the SHA-256 of its content; all empty when there is none.
  std::string program;
  std::string program_name;
  std::string program_digest;
  // "name version" of every installed distribution, names normalised
  // ("typing-extensions 4.9.0"), the project's own by name only; sorted.
  std::vector<std::string> distributions;
  // The lockfiles and requirement files at the project root, by name.
  std::vector<PinFile> pins;

  bool operator==(const PythonEnv&) const = default;
};

// What `pyvenv.cfg` says; each field empty when absent.
struct PyvenvConfig {
  std::string home;
  std::string implementation;
  std::string version;  // "version", else "version_info" without ".final.0"
};

// The `key = value` lines of `text`, a venv's `pyvenv.cfg`.
PyvenvConfig parse_pyvenv_cfg(std::string_view text);

// A distribution name normalised as package indexes compare them: lower
// case, every run of "-", "_" and "." one "-".
std::string normalise_distribution_name(std::string_view name);

// The "name version" of the entry `entry` of a `site-packages` directory
// ("FastAPI-0.120.0.dist-info" → "fastapi 0.120.0", "foo-1.0-py3.11.egg-info"
// → "foo 1.0", "foo.egg-info" → "foo"); the name alone when it is
// `own_project` (normalised); nothing for an entry that is no distribution.
std::optional<std::string> distribution_of(std::string_view entry, std::string_view own_project);

// Whether a file of this name at the project root pins the environment:
// uv.lock, poetry.lock, pdm.lock, pylock.toml (and pylock.*.toml),
// Pipfile.lock, requirements*.txt and constraints*.txt.
bool is_pin_file(std::string_view name);

// SHA-256 over the parts of `env` that are the same wherever the project is
// checked out: the implementation and version (the program's name and
// digest instead when the version is unknown), the distributions and the pin
// files. With `program`, also the interpreter program's digest: the local
// record's key. Each part tagged and length-prefixed.
Result<std::string> python_env_digest(const PythonEnv& env, bool program);

// An environment with its two digests: `remote` without the interpreter
// program's digest (for the remote action key), `local` with it (for the
// local record).
struct PythonEnvKey {
  PythonEnv env;
  std::string remote;
  std::string local;
};
Result<PythonEnvKey> python_env_key(PythonEnv env);

// The text kept for `env` beside the cache records, so that a later miss can
// say what changed, and back; nothing when the text is damaged.
std::string format_python_env(const PythonEnv& env);
std::optional<PythonEnv> parse_python_env(std::string_view text);

// What changed from `before` to `now`, as one reason: the interpreter
// ("Python 3.11.7 → 3.13.1", "Python interpreter changed"), then the
// distributions ("installed packages changed (+fastapi 0.120.0, −starlette
// 0.27.0)", at most three named, "starlette 0.27.0 → 0.28.0" for an upgrade),
// then the pin files ("uv.lock changed"). Nothing when they are the same.
std::optional<std::string> python_env_change(const PythonEnv& before, const PythonEnv& now);

// How `env`'s interpreter is shown: "Python 3.11.7", "PyPy 3.10.14", the
// program's name when the version is unknown, "no Python" without one.
std::string python_label(const PythonEnv& env);

// The environment in one line, as doctor shows it: "Python 3.11.7
// (/usr/bin/python3.11), 300 installed distributions, lockfiles: uv.lock,
// requirements.txt"; "no Python found, 0 installed distributions, no
// lockfiles".
std::string python_env_summary(const PythonEnv& env);

}  // namespace vortan
