#pragma once

#include "base/console.h"
#include "config/config.h"

namespace vortan {

// Prints the dependency trees of `config`, one per root task.
void print_graph(Console& console, const Config& config);

}  // namespace vortan
