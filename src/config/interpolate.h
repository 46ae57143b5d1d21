#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/env.h"

namespace vortan {

using VariableMap = std::map<std::string, std::string>;

// The run's variables: `environment`, then the configuration's vars, then
// `command_line` (the -k pairs, later pairs already applied), each layer
// replacing the one below. The remote cache's variables
// (`is_remote_variable`) are left out of every layer, so no reference,
// however indirect, expands to one of them.
VariableMap build_variable_map(const Config& config, const platform::Env& environment,
                               const std::map<std::string, std::string>& command_line);

// `cmd` with ${NAME:-default} and then ${NAME} references expanded from
// `variables` (the second pass does not rescan what it inserts), then each of
// `extra_args` appended after a space, quoted for `sh` where the shell would
// otherwise change it. Any thread.
std::string interpolate_command(std::string_view cmd, const std::vector<std::string>& extra_args,
                                const VariableMap& variables);

// Refuses a task whose `cmd` or `env` values refer to one of the remote
// cache's variables (`${VORTAN_REMOTE_CACHE_TOKEN}`, with or without a
// default): the token and the server's credentials are vortan's own and
// never reach a command. A user error naming the task and the reference;
// the first one in task order. Pure.
Status refuse_remote_references(const Config& config);

}  // namespace vortan
