#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace vortan::testing {

// A configuration of `true` tasks from {name, dependencies} pairs.
inline Config graph_config(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& tasks) {
  Config config;
  for (const auto& [name, dependencies] : tasks) {
    config.tasks[name].cmd = "true";
    config.tasks[name].depends_on = dependencies;
  }
  return config;
}

}  // namespace vortan::testing
