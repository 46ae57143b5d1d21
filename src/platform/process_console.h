#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/error.h"

namespace vortan {

// The process console. Colour is decided once by `init_process_console`;
// before that it is off.
Console& process_console();
// The OS error of the first write to standard output through the process
// console that failed (a full disk, a closed pipe); nullopt when none did.
// Any thread.
std::optional<Error> process_output_failure();
// Decides colour for the process console from the terminal and `env` rules.
void init_process_console(bool stdout_is_tty, const std::map<std::string, std::string>& env);

// Flushes the standard streams and ends the process with `status` at once,
// without running static destructors (worker threads may still be running).
[[noreturn]] void exit_now(int status);

}  // namespace vortan
