#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Takes every variable whose name starts with `prefix` out of the process
// environment and returns them: no child started afterwards inherits them,
// and their values no longer show in /proc/<pid>/environ, whose bytes are
// overwritten where the kernel placed them. Main thread only, first thing at
// start-up: before any other thread starts and before anything else sets or
// puts a variable (the strings must still be the ones the process started
// with, which are writable).
Env take_env_with_prefix(std::string_view prefix);

}  // namespace vortan::platform
