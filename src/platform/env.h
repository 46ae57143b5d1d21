#pragma once

#include <map>
#include <optional>
#include <string>

namespace vortan::platform {

// The process environment as a name → value map (raw bytes, as the OS holds
// them).
using Env = std::map<std::string, std::string>;

// A snapshot of the process environment now. Main thread only while `.env`
// loading may still change the environment; afterwards any thread.
Env current_environment();

// Sets `name` to `value` in the process environment unless it is set already.
// Main thread only, before any other thread starts.
void set_env_if_unset(const std::string& name, const std::string& value);

// The value of `name` in the process environment, if set.
std::optional<std::string> get_env(const std::string& name);

}  // namespace vortan::platform
