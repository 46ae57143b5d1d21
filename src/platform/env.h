#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vortan::platform {

// The process environment as a name → value map (raw bytes, as the OS holds
// them).
using Env = std::map<std::string, std::string>;

// A snapshot of the process environment now. Main thread only while `.env`
// loading may still change the environment; afterwards any thread.
Env current_environment();

// Adds each name = value pair of `entries` to the process environment unless
// the name is set already (the environment, or an earlier pair, wins), in
// time linear in the sizes: setting tens of thousands of variables one at a
// time would rescan the whole environment for each. Main thread only, before
// any other thread starts.
void add_env_defaults(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace vortan::platform
