#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vortan {

// One task of the project. Lists are kept exactly as written (order and
// duplicates preserved).
struct TaskConfig {
  std::string cmd;
  std::string description = "No description provided.";
  std::optional<std::string> hint;
  std::vector<std::string> inputs;
  // Files the command produces, by the same path and glob rules as `inputs`,
  // inside the project. Recorded after a success; a cached task whose
  // recorded outputs are missing or changed runs again.
  std::vector<std::string> outputs;
  // `inputs` held "auto" (left out of `inputs`): the task is keyed on what
  // its last successful traced run read, listed and probed in the project.
  bool auto_inputs = false;
  // Globs over project paths the audit leaves out (known noise).
  std::vector<std::string> audit_ignore = {};
  // Environment variables whose values (or absence) are part of the task's
  // cache key.
  std::vector<std::string> input_env;
  std::vector<std::string> tags;
  std::vector<std::int32_t> allow_exit_codes;
  std::vector<std::string> depends_on;
  bool ignore_errors = false;
  // Whether the task's results go through the remote cache. False keeps it
  // out in both directions: for tasks whose effect is local state (installs,
  // migrations) or whose outputs embed absolute paths.
  bool share = true;
  // The task needs the terminal (a server, a prompt, a debugger): it starts
  // when nothing else runs, writes and reads the terminal directly, and
  // nothing else starts until it ends.
  bool interactive = false;
  // What the command leaves running when it ends (a server started in the
  // background) is its service and stays after the run; any other task's
  // leftovers are stopped when it ends. A daemon always runs (never cached).
  bool daemon = false;
  // Variables set for this task's command only, values as written (they may
  // use ${...} references, expanded like `cmd`).
  std::map<std::string, std::string> env = {};
  // The directory the command runs in, relative to the project root and
  // inside it; empty: the root. Inputs, outputs and the virtual environment
  // stay relative to the root.
  std::string cwd = {};
  // The longest the command may run; it is stopped and the task fails with
  // exit code 124 after that. No limit when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Whether the project's Python environment (interpreter, installed
  // distributions, lockfiles) is part of the task's cache key; unset
  // follows `[cache] python_env`, which defaults to true. False for tasks
  // that never start Python (`docker build`, `npm ci`).
  std::optional<bool> python_env = {};

  bool operator==(const TaskConfig&) const = default;
};

// Whether task `task` keys on the Python environment.
inline bool keys_python_env(const TaskConfig& task) { return task.python_env.value_or(true); }

// The `[cache]` table as written: each key present or not, its text not
// checked yet (the cache settings check it, after the environment is laid over
// it).
struct CacheConfig {
  std::optional<std::string> remote = {};
  std::optional<std::string> mode = {};
  // The default of every task's `python_env`.
  std::optional<bool> python_env = {};
  // Public keys ("ed25519:…") whose signatures make a remote entry
  // restorable; when set, unsigned entries are not.
  std::optional<std::vector<std::string>> trusted_keys = {};

  bool operator==(const CacheConfig&) const = default;
};

// The loaded and merged configuration; immutable after loading and shared
// read-only by a run's threads. The maps are ordered by byte-wise name so
// that every listing and every walk over them is deterministic.
struct Config {
  std::map<std::string, TaskConfig> tasks;
  std::map<std::string, std::string> vars;
  // The project file's `[cache]` table.
  CacheConfig cache;
  // The per-user file's `[cache]` table, kept apart from the project's: a
  // remote the user names may receive the user's credentials, one the
  // project names never does (see `remote_cache_settings`).
  CacheConfig user_cache;
  // What the project file holds that vortan does not know ("Unknown key
  // 'depend_on' in task 'lint' (did you mean 'depends_on'?)"), in file order;
  // shown as warnings, never an error.
  std::vector<std::string> warnings;
};

// Which project file holds the configuration.
struct ConfigSource {
  enum class Kind { Pyproject, Standalone };
  Kind kind = Kind::Standalone;
  std::filesystem::path path;  // absolute: the project root joined with the file name
};

// The result of discovery.
struct ConfigLocation {
  std::filesystem::path root;  // absolute project root
  ConfigSource source;
};

}  // namespace vortan
