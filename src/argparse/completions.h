#pragma once

#include <string>
#include <string_view>

#include "argparse/argparse.h"

namespace vortan::argparse {

// The shells a completion script can be written for.
enum class Shell { Bash, Zsh, Fish };

// A completion script for `shell` that completes `program`'s subcommands,
// their options and the allowed values of their arguments, generated from the
// declaration `root` (only one level of subcommands is described). Pure.
std::string generate_completions(const Command& root, std::string_view program, Shell shell);

}  // namespace vortan::argparse
