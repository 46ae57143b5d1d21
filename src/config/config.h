#pragma once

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
  std::vector<std::string> tags;
  std::vector<std::int32_t> allow_exit_codes;
  std::vector<std::string> depends_on;
  bool ignore_errors = false;
};

// The loaded and merged configuration; immutable after loading and shared
// read-only by a run's threads. The maps are ordered by byte-wise name so
// that every listing and every walk over them is deterministic.
struct Config {
  std::map<std::string, TaskConfig> tasks;
  std::map<std::string, std::string> vars;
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
