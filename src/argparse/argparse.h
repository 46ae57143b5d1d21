#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A small table-driven command-line parser. A program declares its command
// tree once as data (`Command` and `Arg`); the same declaration drives parsing,
// the help pages, the usage errors and the shell completion scripts. Nothing
// in here knows any particular program.
namespace vortan::argparse {

// Reason a value is rejected, or nullopt when it is acceptable.
using Validator = std::function<std::optional<std::string>(std::string_view value)>;

// One argument of a command.
struct Arg {
  enum class Kind {
    Flag,        // --dry-run: present or not, takes no value
    Option,      // -w 4, --workers=4: takes one value per occurrence
    Positional,  // a bare word
  };

  std::string id{};  // the key under which `Matches` stores it
  Kind kind = Kind::Positional;
  char short_name = 0;       // 0 when there is no short form
  std::string long_name{};   // without the leading dashes; empty for positionals
  std::string value_name{};  // WORKERS; also names positionals in usage lines
  std::string help{};
  bool required = false;
  // Options: may be given more than once. Positionals: takes any number of words.
  bool multiple = false;
  // Positionals only: receives only the words after a `--` separator.
  bool last = false;
  std::optional<std::string> default_value{};
  // Options only: the value a bare `--name` takes; a value then comes only
  // attached (`--name=value`), never from the next word.
  std::optional<std::string> value_if_bare{};
  std::vector<std::string> possible_values{};  // matched exactly, in this order
  Validator validator{};
  // Accepted, but left out of help pages, usage lines and completion scripts:
  // meant for programs, not people.
  bool hidden = false;
  // Positionals only: a command line whose output lines the completion
  // scripts offer as values, run when the user asks for completions.
  std::string values_from{};
};

// A command or subcommand.
struct Command {
  std::string name{};
  std::string version{};     // non-empty only where -V/--version is offered
  std::string about{};       // one line, shown by -h and in the parent's command list
  std::string long_about{};  // shown by --help when set
  std::vector<Arg> args{};
  std::vector<Command> subcommands{};
  // Offers the `help [COMMAND]...` subcommand (only meaningful with subcommands).
  bool help_subcommand = true;
};

// What a successful parse found. Defaults are filled in.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;  // options and positionals
  std::map<std::string, int> flags;                        // flag id → occurrences
  std::string subcommand;                                  // empty when none was given
  std::shared_ptr<Matches> sub;                            // the subcommand's matches

  bool flag(const std::string& id) const;
  std::optional<std::string> one(const std::string& id) const;
  std::vector<std::string> all(const std::string& id) const;
};

enum class ErrorKind {
  DisplayHelp,              // -h, --help, help: `message` holds the page
  DisplayVersion,           // -V, --version: `message` holds the line
  UnknownArgument,          // an option or a word the command does not take
  InvalidSubcommand,        // a word where a subcommand name was expected
  MissingRequiredArgument,  // a required argument was not given
  InvalidValue,             // not one of the possible values, or rejected by the validator
  MissingValue,             // an option without its value
  ArgumentConflict,         // a single-occurrence argument given again
  UnexpectedValue,          // a value given to a flag (--dry-run=x)
  InvalidUtf8,              // a value that is not valid UTF-8
};

// Why parsing stopped. Help and version requests are reported this way too,
// so that the caller decides where the text goes and how the process ends.
struct ParseError {
  ErrorKind kind;
  // The one-line message shown after "error: ", or the whole help/version text.
  std::string message;
  // Extra lines printed under the message ("  [possible values: ...]").
  std::string detail;
  // The names of the subcommands entered before the failure ({"run"}).
  std::vector<std::string> command_path;
  // The offending word as given (UnknownArgument, InvalidSubcommand).
  std::string token;
};

using ParseOutcome = std::variant<Matches, ParseError>;

// Parses `args` (without the program name) against `root`. Never prints.
// `colour` only styles the help pages carried by DisplayHelp.
ParseOutcome parse(const Command& root, const std::vector<std::string>& args, bool colour = false);

// The help page of the command at `path` below `root` (empty: the root).
// `long_form` selects the --help page over the -h page.
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_form,
                        bool colour);

// The usage line's text after "Usage: " for the command at `path`.
std::string render_usage(const Command& root, const std::vector<std::string>& path);

// The full report of a usage error: "error: ...", the usage line and the hint
// to try --help, each line ending in a line break.
std::string render_error(const Command& root, const ParseError& error, bool colour);

// "[possible values: bash, zsh, fish]" for `arg`.
std::string possible_values_note(const Arg& arg);

// How an argument is named in messages: `--workers <WORKERS>`, `--dry-run`,
// `<SHELL>`, `[TASKS]...`.
std::string display_name(const Arg& arg);

// The subcommand `help` as the parser offers it; part of the command tree
// visible to help pages and completion scripts.
Command help_command();

// The subcommands of `command` as shown to users: the declared ones followed
// by `help` when offered.
std::vector<Command> visible_subcommands(const Command& command);

}  // namespace vortan::argparse
