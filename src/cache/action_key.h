#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace vortan {

// The `input_env` variables of a task with their values, or nothing for an
// unset one (an empty value is a value): the names sorted, each once.
using EnvValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The values of `names` in `env`, the environment the run sees.
EnvValues input_env_values(const std::vector<std::string>& names, const platform::Env& env);

// SHA-256 over `values`, each name and value length-prefixed and an unset
// variable told from an empty one.
Result<std::string> env_digest(const EnvValues& values);

// SHA-256 over a task's declared `outputs` list as written, length-prefixed.
Result<std::string> declared_outputs_digest(const std::vector<std::string>& outputs);

// Everything that decides whether two runs of a task, on any machine, do the
// same thing.
struct ActionKeyParts {
  std::string command_line;          // expanded
  std::string content_digest;        // the inputs' content digest
  std::string paths_digest;          // the inputs' path-list digest
  EnvValues env;                     // `input_env`
  std::vector<std::string> outputs;  // declared, as written
  std::string platform;              // `current_platform()` on the machine at hand
  // The Python environment's path-independent digest
  // (`PythonEnvKey::remote`); empty for a task that does not key on it.
  std::string python_env = {};
};

// The key of an action entry in the remote cache: SHA-256 (64 lowercase hex
// digits) over a versioned record of `parts`, each field tagged and
// length-prefixed so that no two different sets of parts feed the same bytes.
// The task's name is not part of it: tasks that do the same thing share
// results.
Result<std::string> action_key(const ActionKeyParts& parts);

// The operating system and processor this program was built for, such as
// "linux-x86_64".
std::string current_platform();

}  // namespace vortan
