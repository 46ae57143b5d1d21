#pragma once

#include <string>
#include <string_view>

#include "argparse/argparse.h"
#include "base/console.h"
#include "cli/cli.h"

namespace vortan {

// A completion script for `shell` that completes `program`'s subcommands,
// their options and the allowed values of their arguments, generated from the
// declaration `root` (only one level of subcommands is described).
std::string generate_completions(const argparse::Command& root, std::string_view program,
                                 Shell shell);

// Writes the completion script of vortan's own command line for `shell` to
// standard output, and nothing else.
void print_completions(Console& console, Shell shell);

}  // namespace vortan
