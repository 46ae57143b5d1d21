#pragma once

#include <optional>
#include <string>

#include "argparse/argparse.h"
#include "base/console.h"
#include "base/error.h"
#include "cli/cli.h"
#include "engine/run.h"

namespace vortan {

// The program: start-up, parsing, `.env`, dispatch, and the exit status.
// Ends the process itself (see entry.cc); the return type is main's.
int entry(int argc, char** argv);

// What `vortan run` asks of the run engine. Of several `-k` pairs with the
// same key the last one wins.
RunRequest run_request_for(const Run& run);

// True when `vortan run` names neither tasks nor a tag: the picker chooses
// the task, and the other options apply to it.
bool opens_picker(const Run& run);

// The usage error for `vortan run` without task names or a tag when standard
// input is not a terminal, so no task can be picked (exit status 2).
argparse::ParseError missing_run_target();

// The usage error for a bare `vortan` when standard input is not a terminal
// (exit status 2).
argparse::ParseError missing_command();

// How a command's error is shown.
struct ErrorLine {
  // True for a user error: `text` is the message for print_error on
  // standard output. Otherwise `text` is the whole line for standard error.
  bool user_error = false;
  std::string text;
};

// The display of `error`: only its outermost message counts. A user error's
// message loses the white space around it; any other becomes
// "Error: <message>\n" with "Error:" in bold red on a colour console.
ErrorLine error_line(const Error& error, const Console& console);

// Prints `error` as error_line describes it, then its suggestion, if any, on
// the same stream.
void report_error(Console& console, const Error& error);

// The exit status after the parser stopped with `kind`: 0 for help and
// version, 1 for an unknown subcommand or argument (the usage guide follows),
// 2 for every other usage error.
int exit_status_for(argparse::ErrorKind kind);

// The exit status after a command returned `outcome`: 0 or 1.
int exit_status_for(const Status& outcome);

}  // namespace vortan
