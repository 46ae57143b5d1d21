#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "argparse/argparse.h"
#include "argparse/completions.h"

namespace vortan {

using Shell = argparse::Shell;

struct Init {
  std::optional<std::string> template_name;
  bool here = false;  // --here: configure this directory even below another project
  bool operator==(const Init&) const = default;
};

struct Run {
  std::vector<std::string> tasks;
  std::string workers = "auto";
  std::vector<std::pair<std::string, std::string>> kv;  // command-line order, duplicates kept
  bool dry_run = false;
  std::vector<std::string> args;  // the words after `--`
  std::optional<std::string> tag;
  bool keep_going = false;            // --keep-going: run all that does not depend on a failure
  bool force = false;                 // --force: run whatever the cache says
  bool explain = false;               // --explain: say why each task ran
  std::optional<std::string> report;  // --report FILE: the run's JSON report
  std::optional<std::string> trace;   // --trace FILE: the run's trace-event JSON
  bool json = false;                  // --json (with --dry-run): the plan as JSON
  std::optional<std::string> output;  // --output MODE
  // --affected REF: only what the changes since REF affect runs.
  std::optional<std::string> affected;
  std::optional<std::string> audit;  // --audit[=MODE]
  bool operator==(const Run&) const = default;
};

struct Tasks {
  bool names = false;  // the hidden --names: only the names, one a line, for completion
  bool json = false;   // --json: every task with its settings, as JSON
  bool operator==(const Tasks&) const = default;
};

// `watch` takes the options of `run` except --dry-run; `run.tasks` are the
// watched tasks.
struct Watch {
  Run run;
  bool operator==(const Watch&) const = default;
};

struct Doctor {
  bool operator==(const Doctor&) const = default;
};

struct Graph {
  bool operator==(const Graph&) const = default;
};

struct Completions {
  Shell shell = Shell::Bash;
  bool operator==(const Completions&) const = default;
};

// `cache keygen` / `cache pubkey`: the keys that sign shared-cache entries.
struct Cache {
  enum class Action { Keygen, Pubkey };
  Action action = Action::Keygen;
  bool operator==(const Cache&) const = default;
};

// The subcommands, in declaration order.
using Commands = std::variant<Init, Run, Tasks, Watch, Doctor, Graph, Completions, Cache>;

// The parsed command line; `command` is absent when no subcommand was named.
struct Cli {
  std::optional<Commands> command;
  // `-C DIR`: the directory to start in instead of the working directory.
  std::optional<std::string> directory = {};
  // The hidden `--stop-grace MS`: how long a command asked to stop has
  // before it is killed, instead of the usual ten seconds. For the test
  // suite, whose deliberately stubborn commands would otherwise hold it up.
  std::optional<std::chrono::milliseconds> stop_grace = {};
  bool operator==(const Cli&) const = default;
};

// The declaration of vortan's whole command line. Every caller builds a fresh
// one; it is plain data.
argparse::Command build_cli_command();

// The subcommand names of `command` in declaration order (without `help`).
std::vector<std::string> subcommand_names(const argparse::Command& command);

// Splits a `--key-value` word at its first "=": "a=b=c" gives (a, b=c).
// Without "=" the reason "invalid format: '{text}' (use key=value)".
std::variant<std::pair<std::string, std::string>, std::string> parse_key_value(
    std::string_view text);

// Parses `args` (program name first) into a `Cli`, or the parser's failure.
// Besides the declaration's own checks: `--workers` and `--jobs` name the
// same setting, so giving both is a conflict.
// `colour` styles help pages carried by the failure.
std::variant<Cli, argparse::ParseError> parse_cli(const std::vector<std::string>& args,
                                                  bool colour = false);

// Converts the parser's matches into a `Cli`. Subcommands outside the
// known ones give a `Cli` without a command.
Cli cli_from_matches(const argparse::Matches& matches);

}  // namespace vortan
