/*
 * Defines the command line and turns the arguments into a `Cli` value. `parse_cli` builds the
 * command tree with `build_cli_command`, hands it to the argument parser together with the
 * arguments, refuses one conflict between options, and passes the matches to `cli_from_matches`.
 * The tree and the conversion are tied together by id strings such as "keep_going", so an id has
 * to be changed in both places. Validators in the tree use the same parsing functions as the
 * conversion, which is why the conversion reports no errors of its own.
 */
#include "cli/cli.h"

#include <cstdint>
#include <string>

#include "engine/output_mode.h"
#include "engine/worker_count.h"

namespace vortan {

namespace {

using argparse::Arg;
using argparse::Command;

// This helper and the two after it fill in the common fields only. Settings such as `multiple`,
// `hidden` or `validator` are assigned by the caller before the argument is copied into a command.
Arg positional(std::string id, std::string value_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.kind = Arg::Kind::Positional;
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

// A `short_name` of '\0' stands for no short form, as for the options that have only a long name.
Arg option(std::string id, char short_name, std::string long_name, std::string value_name,
           std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.kind = Arg::Kind::Option;
  arg.short_name = short_name;
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

Arg flag(std::string id, char short_name, std::string long_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.kind = Arg::Kind::Flag;
  arg.short_name = short_name;
  arg.long_name = std::move(long_name);
  arg.help = std::move(help);
  return arg;
}

Command subcommand(std::string name, std::string about, std::vector<Arg> args = {}) {
  Command command;
  command.name = std::move(name);
  command.about = std::move(about);
  command.args = std::move(args);
  return command;
}

// A whole number of milliseconds, at most a day.
std::optional<std::chrono::milliseconds> parse_stop_grace(std::string_view text) {
  constexpr std::int64_t k_most = 24LL * 60 * 60 * 1000;
  // Digits only means no sign, space or suffix gets through, and nine digits at most means
  // `std::stoll` below can neither fail nor overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  std::int64_t value = std::stoll(std::string(text));
  // A day is 86400000 ms, which is accepted; 86400001 still passes the length test and is refused
  // here.
  if (value > k_most) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

// Gives the key and value on success, or the message to show on failure; callers tell the two
// apart by type.
std::variant<std::pair<std::string, std::string>, std::string> parse_key_value(
    std::string_view text) {
  // Splits at the first '=', so `a=b=c` gives the key `a` and the value `b=c`. An empty key or
  // value is accepted: `a=` gives an empty value.
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return "invalid format: '" + std::string(text) + "' (use key=value)";
  }
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

Command build_cli_command() {
  Command root;
  root.name = "vortan";
  root.version = VORTAN_VERSION;
  root.about = "Fast, Python-aware task runner";
  root.long_about =
      "Vortan is a C++ task runner for Python backend projects with deterministic caching, "
      "parallel execution, and DAG-based scheduling.";

  Arg directory = option("directory", 'C', "", "DIR", "Run as if vortan was started in <DIR>");
  root.args.push_back(directory);
  Arg grace = option("stop_grace", '\0', "stop-grace", "MS", "");
  grace.hidden = true;
  // A validator returns the reason for refusing a value, or nothing to accept it. Running
  // `parse_stop_grace` here means that `cli_from_matches` can parse the same text again without
  // handling an error.
  grace.validator = [](std::string_view text) -> std::optional<std::string> {
    if (!parse_stop_grace(text)) {
      return std::string("expected a number of milliseconds");
    }
    return std::nullopt;
  };
  root.args.push_back(grace);

  Arg template_name = positional("template", "TEMPLATE", "Name of the template to use");
  Arg here = flag("here", '\0', "here",
                  "Configure this directory even when it lies inside another project");
  root.subcommands.push_back(
      subcommand("init", "Initialize a new Vortan project", {template_name, here}));

  // The completion scripts offer the project's task names, from the
  // directory the user is in.
  const std::string task_names = "vortan tasks --names";
  Arg tasks = positional("tasks", "TASKS", "Names of the tasks to run");
  tasks.multiple = true;
  tasks.values_from = task_names;
  // A bad count is a usage error naming the option, before any project is
  // looked at. The default is in the help text rather than `default_value`,
  // so that a count given under either name can be told from none.
  auto worker_count = [](std::string_view text) -> std::optional<std::string> {
    auto count = parse_worker_count(text, 1);
    if (!count.has_value()) {
      return count.error().message;
    }
    // Zero is parsed as a count but is not a usable number of workers, so it gets its own message.
    if (*count == 0) {
      return std::string("must be at least 1");
    }
    return std::nullopt;
  };
  Arg workers =
      option("workers", 'w', "workers", "WORKERS", "Number of parallel workers [default: auto]");
  workers.validator = worker_count;
  // Has its own id, so that `parse_cli` can see when both names were given and refuse the pair.
  Arg jobs = option("jobs", 'j', "jobs", "JOBS", "Same as --workers");
  jobs.validator = worker_count;
  Arg kv = option("kv", 'k', "key-value", "KV", "Pass variables: -k key=value");
  kv.multiple = true;
  kv.validator = [](std::string_view text) -> std::optional<std::string> {
    auto parsed = parse_key_value(text);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
      return *reason;
    }
    return std::nullopt;
  };
  Arg dry_run =
      flag("dry_run", '\0', "dry-run", "Preview the execution plan without running commands");
  Arg args = positional(
      "args", "ARGS",
      "Pass additional arguments to the task command (e.g. vortan run test -- -k login)");
  // Collects what follows `--`, which keeps these words apart from the task names, also a repeated
  // positional. In the help's example, `-k login` goes to the task's command and is not read as
  // `--key-value`.
  args.multiple = true;
  args.last = true;
  Arg tag = option("tag", 't', "tag", "TAG", "Filter tasks by a specific tag (e.g., --tag ci)");
  Arg keep_going = flag("keep_going", '\0', "keep-going",
                        "Run every task that does not depend on a failure, then report them all");
  Arg force = flag("force", 'f', "force", "Run every planned task whatever its cache says");
  Arg explain =
      flag("explain", '\0', "explain", "Say under each task that runs why its cache did not serve");
  Arg report = option("report", 0, "report", "FILE", "Write a JSON report of the run to FILE");
  Arg trace = option("trace", 0, "trace", "FILE",
                     "Write the run's timeline to FILE (Chrome trace-event JSON)");
  Arg json = flag("json", '\0', "json", "With --dry-run: print the plan as JSON");
  Arg affected = option("affected", '\0', "affected", "REF",
                        "Run only the tasks that changes since the git ref REF affect");
  Arg output = option("output", '\0', "output", "MODE",
                      "How the tasks' output is shown [default: failures] [env: VORTAN_OUTPUT]");
  // Taken from the shared table of names, so a mode added there is accepted here without another
  // edit.
  output.possible_values.assign(std::begin(k_output_mode_names), std::end(k_output_mode_names));
  Arg audit = option("audit", '\0', "audit", "MODE",
                     "Trace each command and name what it read or wrote that its inputs and "
                     "outputs do not say (warn, strict) [env: VORTAN_AUDIT]");
  // `--audit` without a mode counts as `--audit warn`.
  audit.value_if_bare = "warn";
  audit.possible_values = {"warn", "strict"};
  root.subcommands.push_back(
      subcommand("run", "Run tasks in parallel with caching",
                 {tasks, workers, jobs, kv, dry_run, json, keep_going, output, force, explain,
                  report, trace, affected, audit, args, tag}));

  Arg names = flag("names", '\0', "names", "");
  names.hidden = true;
  // Shares the id "json" with the flag of `run` but has a different help text. The two don't clash
  // because each belongs to its own subcommand.
  Arg tasks_json = flag("json", '\0', "json", "Print the tasks as JSON");
  root.subcommands.push_back(subcommand("tasks", "List all available tasks", {tasks_json, names}));

  Arg watch_tasks = positional("tasks", "TASKS", "");
  watch_tasks.multiple = true;
  watch_tasks.values_from = task_names;
  // Takes the same arguments as `run` except `dry_run`, `json`, `report` and `affected`.
  // `cli_from_matches` reads those four for `run` only, so moving one into this list needs a
  // change there too.
  root.subcommands.push_back(subcommand("watch", "Watch for changes and re-run tasks",
                                        {watch_tasks, workers, jobs, kv, keep_going, output, force,
                                         explain, trace, audit, args, tag}));

  root.subcommands.push_back(subcommand("doctor", "Check project health"));
  root.subcommands.push_back(subcommand("graph", "Visualize the task dependency graph"));

  Arg shell = positional("shell", "SHELL", "");
  shell.required = true;
  shell.possible_values = {"bash", "zsh", "fish"};
  root.subcommands.push_back(subcommand("completions", "Generate shell completions", {shell}));

  Arg action = positional("action", "ACTION",
                          "keygen: print a new secret signing key; pubkey: print the public key "
                          "of the secret key read on standard input");
  action.required = true;
  action.possible_values = {"keygen", "pubkey"};
  root.subcommands.push_back(
      subcommand("cache", "Make the keys that sign shared-cache entries", {action}));
  return root;
}

// Lists direct subcommands only, in the order they were added to `command`.
std::vector<std::string> subcommand_names(const argparse::Command& command) {
  std::vector<std::string> names;
  for (const auto& sub : command.subcommands) {
    names.push_back(sub.name);
  }
  return names;
}

Cli cli_from_matches(const argparse::Matches& matches) {
  Cli cli;
  // `directory` and `stop_grace` are declared on the root command, so they are read from the outer
  // matches; the other values come from `sub`.
  cli.directory = matches.one("directory");
  if (auto grace = matches.one("stop_grace")) {
    cli.stop_grace = parse_stop_grace(*grace);
  }
  // With no subcommand given, `command` keeps its initial value and only the root options are
  // filled in.
  if (matches.sub == nullptr) {
    return cli;
  }
  const auto& name = matches.subcommand;
  const auto& sub = *matches.sub;
  if (name == "init") {
    cli.command = Init{sub.one("template"), sub.flag("here")};
  } else if (name == "run" || name == "watch") {
    Run run;
    run.tasks = sub.all("tasks");
    // The count stays text here. `-j 4` gives "4", and with neither option it is "auto". The order
    // of the two lookups doesn't matter after `parse_cli`, which refuses both together.
    run.workers = sub.one("workers").value_or(sub.one("jobs").value_or("auto"));
    for (const auto& text : sub.all("kv")) {
      // The parser already rejected values without "=", so this always splits.
      auto parsed = parse_key_value(text);
      if (auto* pair = std::get_if<std::pair<std::string, std::string>>(&parsed)) {
        run.kv.push_back(*pair);
      }
    }
    run.dry_run = name == "run" && sub.flag("dry_run");
    run.keep_going = sub.flag("keep_going");
    run.force = sub.flag("force");
    run.explain = sub.flag("explain");
    // `watch` doesn't declare these, so for it the fields keep the defaults of `Run`.
    if (name == "run") {
      run.report = sub.one("report");
      run.json = sub.flag("json");
      run.affected = sub.one("affected");
    }
    run.trace = sub.one("trace");
    run.output = sub.one("output");
    run.audit = sub.one("audit");
    run.args = sub.all("args");
    run.tag = sub.one("tag");
    if (name == "run") {
      cli.command = std::move(run);
    } else {
      // `Watch` wraps a whole `Run`, so both commands share the conversion above.
      cli.command = Watch{std::move(run)};
    }
  } else if (name == "tasks") {
    cli.command = Tasks{.names = sub.flag("names"), .json = sub.flag("json")};
  } else if (name == "doctor") {
    cli.command = Doctor{};
  } else if (name == "graph") {
    cli.command = Graph{};
  } else if (name == "cache") {
    cli.command =
        Cache{sub.one("action") == "pubkey" ? Cache::Action::Pubkey : Cache::Action::Keygen};
  } else if (name == "completions") {
    // The parser requires one of three names, so "bash" is both the fallback and the last case of
    // the choice below.
    auto shell = sub.one("shell").value_or("bash");
    cli.command = Completions{shell == "zsh"    ? Shell::Zsh
                              : shell == "fish" ? Shell::Fish
                                                : Shell::Bash};
  }
  return cli;
}

std::variant<Cli, argparse::ParseError> parse_cli(const std::vector<std::string>& args,
                                                  bool colour) {
  std::vector<std::string> rest;
  // The first element is the program's name and isn't parsed. The test matters because `begin() +
  // 1` is undefined on an empty vector.
  if (!args.empty()) {
    rest.assign(args.begin() + 1, args.end());
  }
  auto outcome = argparse::parse(build_cli_command(), rest, colour);
  if (auto* failure = std::get_if<argparse::ParseError>(&outcome)) {
    return std::move(*failure);
  }
  const auto& matches = std::get<argparse::Matches>(outcome);
  // Each option is valid alone, so the conflict shows only once parsing is done. `run -w 2 -j 4`
  // ends here, even if both counts are equal, with an error of the same type as the parser's own,
  // so the caller handles one kind of failure.
  if (matches.sub != nullptr && matches.sub->one("workers") && matches.sub->one("jobs")) {
    return argparse::ParseError{
        .kind = argparse::ErrorKind::ArgumentConflict,
        .message = "the argument '--workers <WORKERS>' cannot be used with '--jobs <JOBS>'",
        .detail = {},
        .command_path = {matches.subcommand},
        .token = {},
    };
  }
  return cli_from_matches(matches);
}

}  // namespace vortan
