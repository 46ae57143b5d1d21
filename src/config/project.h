#pragma once

#include <string_view>

#include "base/console.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/env.h"

namespace vortan {

// A project ready to work on: where its configuration was found and what it
// says. Its root is the working directory.
struct Project {
  ConfigLocation location;
  Config config;
};

enum class Validate { No, Yes };

// Makes `location`'s root the working directory, loads its configuration
// (with the per-user file that `env` points to), shows its warnings about
// unknown keys on `console`'s standard error and, with `Validate::Yes`,
// validates it, refusing commands that refer to the remote cache's
// variables (`refuse_remote_references`). Errors: the OS error of entering
// the root, the load error, the validation error. Main thread only.
Result<Project> load_project(Console& console, ConfigLocation location, const platform::Env& env,
                             Validate validate);

// The one start-up sequence of every command that works on a project: finds
// the configuration from the working directory upward, then `load_project`.
// When `not_found` is given, any failure to find the project becomes that
// user error instead of the finder's own. Main thread only.
Result<Project> open_project(Console& console, const platform::Env& env, Validate validate,
                             std::string_view not_found = {});

}  // namespace vortan
