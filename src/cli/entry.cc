#include "cli/entry.h"
#include "platform/files.h"
#include "platform/process_console.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <variant>
#include <vector>

#include "argparse/completions.h"
#include "cache/remote_settings.h"
#include "cli/cli.h"
#include "cli/usage.h"
#include "config/discover.h"
#include "config/dotenv.h"
#include "config/project.h"
#include "config/remote_variables.h"
#include "engine/otlp_export.h"
#include "engine/run.h"
#include "interrupt/interrupt.h"
#include "interrupt/job_control.h"
#include "platform/dumpable.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runner/run_command.h"
#include "tools/cache_keys.h"
#include "tools/doctor.h"
#include "tools/graph_view.h"
#include "tools/init.h"
#include "tools/picker.h"
#include "util/display_text.h"
#include "util/url.h"
#include "watch/watch.h"

namespace vortan {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The completion script of vortan's own command line for `shell`.
std::string completion_script(Shell shell) {
  return argparse::generate_completions(build_cli_command(), "vortan", shell);
}

Status dispatch_run(Console& console, const Run& run, const platform::Env& env) {
  if (opens_picker(run)) {
    return pick_task(console, env, run_request_for(run));
  }
  return run_tasks(console, run_request_for(run), env);
}

Status dispatch(Console& console, const Cli& cli, const platform::Env& env) {
  if (!cli.command) {
    return pick_task(console, env);
  }
  return std::visit(
      Overloaded{
          [&](const Init& i) { return init_project(console, i.template_name, i.here, env); },
          [&](const Run& run) { return dispatch_run(console, run, env); },
          [&](const Tasks& tasks) -> Status {
            if (tasks.names) {
              // Read by completion scripts: outside a project,
              // or with a broken one, there is simply nothing.
              if (auto project = open_project(console, env, Validate::No)) {
                list_task_names(console, project->config);
              }
              return ok();
            }
            if (tasks.json) {
              OnStandardError beside_json(console);
              TRY_ASSIGN(Project project, open_project(beside_json, env, Validate::No));
              console.out(tasks_json(project.config));
              return ok();
            }
            TRY_ASSIGN(Project project, open_project(console, env, Validate::No));
            list_tasks(console, project.config);
            return ok();
          },
          [&](const Watch& watch) -> Status {
            // Loading comes first so that outside a project the missing
            // configuration is reported, not the missing task names.
            TRY_ASSIGN(Project project, open_project(console, env, Validate::No));
            if (watch.run.tasks.empty() && !watch.run.tag) {
              return user_error("Please specify which tasks to watch");
            }
            return watch_tasks(console, std::move(project), run_request_for(watch.run), env,
                               [&console](const Error& error) { report_error(console, error); });
          },
          [&](const Doctor&) -> Status {
            TRY_ASSIGN(int status, run_doctor(console, env));
            if (status != 0) {
              exit_now(status);
            }
            return ok();
          },
          [&](const Graph&) -> Status {
            // Validated as a run is: an unknown dependency or a
            // cycle is an error, not a drawing.
            TRY_ASSIGN(Project project, open_project(console, env, Validate::Yes));
            print_graph(console, project.config);
            return ok();
          },
          [&](const Completions& completions) {
            console.out(completion_script(completions.shell));
            return ok();
          },
          [&](const Cache& cache) {
            return cache.action == Cache::Action::Keygen ? cache_keygen(console)
                                                         : cache_pubkey(console, std::cin);
          },
      },
      *cli.command);
}

// The value of a `-C` given before the command word in `args` (program name
// first), for the paths that have no parsed command line.
std::optional<std::string> directory_option(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "-C") {
      return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    }
    if (args[i].starts_with("-C")) {
      std::string value = args[i].substr(2);
      return value.starts_with("=") ? value.substr(1) : value;
    }
  }
  return std::nullopt;
}

// The unknown-command path: an optional notice, the usage guide, status 1.
int guide_lost_user(Console& console, const std::vector<std::string>& args,
                    const argparse::ParseError& failure) {
  const auto& path = failure.command_path;
  // The project is read from where `-C` points, as a successful parse would.
  if (auto directory = directory_option(args)) {
    (void)enter_directory(*directory);
  }
  std::optional<Config> config;
  if (auto project = open_project(console, platform::current_environment(),
                                  Validate::No)) {  // the guide works from any directory
    config = std::move(project->config);
  }
  // `vortan test` where `vortan run test` was meant: the one line that helps.
  if (path.empty() && failure.kind == argparse::ErrorKind::InvalidSubcommand && config &&
      config->tasks.contains(failure.token)) {
    print_run_suggestion(console, failure.token);
    return 1;
  }
  std::vector<std::string> names = subcommand_names(build_cli_command());
  if (!path.empty() && path.front() == "help") {
    // `help <word>`: the word is the misspelt command, not `help`. A valid
    // name in the wrong place (`help run run`) would suggest itself.
    if (auto suggestion = suggest_command(failure.token, names);
        suggestion && *suggestion != failure.token) {
      print_unknown_notice(console, failure.token, *suggestion);
    }
  } else if (!path.empty() && failure.kind == argparse::ErrorKind::UnknownArgument) {
    // After a valid subcommand the first word is that command itself, at
    // distance 0 from its own name; naming the rejected word is more useful.
    std::string command;
    for (const auto& name : path) {
      command += (command.empty() ? "" : " ") + name;
    }
    print_unknown_argument_notice(console, failure.token,
                                  failure.token.starts_with("-") ? "option" : "argument", command);
  } else if (!failure.token.empty()) {
    if (auto suggestion = suggest_command(failure.token, names)) {
      print_unknown_notice(console, failure.token, *suggestion);
    }
  }
  print_usage_guide(console, config);
  return 1;
}

// Whether the command prints a JSON document (`tasks --json`, `run --json`):
// then standard output carries that document and nothing else, whatever
// happens, so that `| jq` never reads a notice.
bool prints_json(const Cli& cli) {
  if (!cli.command) {
    return false;
  }
  if (const auto* tasks = std::get_if<Tasks>(&*cli.command)) {
    return tasks->json && !tasks->names;
  }
  const auto* run = std::get_if<Run>(&*cli.command);
  return run != nullptr && run->json;
}

// `prints_json` for a command line that did not parse: "--json" among its
// options.
bool asks_for_json(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--json") {
      return true;
    }
  }
  return false;
}

bool is_names_listing(const Commands& command) {
  const auto* tasks = std::get_if<Tasks>(&command);
  return tasks != nullptr && tasks->names;
}

// Loads the nearest `.env` from the starting directory up to the project
// root (the starting directory alone outside a project); values already in
// the environment win. A file that cannot be read is skipped silently; one
// with a malformed line keeps the lines before it and says where it stopped,
// on standard error.
void load_env_file(Console& console, const Cli& cli) {
  auto working = platform::working_directory();
  if (!working) {
    return;
  }
  std::filesystem::path start = *working;
  std::filesystem::path stop = start;
  if (auto location = find_config()) {
    stop = location->root;
  }
  auto loaded = load_dotenv(start, stop);
  if (!loaded) {
    return;
  }
  std::string remote_names;
  std::string exporter_names;
  for (const std::string& name : loaded->refused) {
    std::string& names = is_exporter_variable(name) ? exporter_names : remote_names;
    names += (names.empty() ? "" : ", ") + display(name);
  }
  if (!remote_names.empty()) {
    console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) + " Skipped " + remote_names +
                " in .env: the remote cache is set only in the environment vortan starts with "
                "or in your per-user vortan.toml\n");
  }
  if (!exporter_names.empty()) {
    console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) + " Skipped " + exporter_names +
                " in .env: the OpenTelemetry exporter is set only in the environment vortan "
                "starts with\n");
  }
  if (loaded->stopped) {
    console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) +
                " Stopped loading .env at line " + std::to_string(loaded->stopped->line) + ": " +
                loaded->stopped->message + "\n");
    return;
  }
  // A completion script or a key is meant to be redirected into a file as it
  // is, and the task names for completion are read by a shell.
  bool quiet = cli.command &&
               (std::holds_alternative<Completions>(*cli.command) ||
                std::holds_alternative<Cache>(*cli.command) || is_names_listing(*cli.command));
  if (!quiet) {
    print_info(console, "Environment variables loaded from .env");
  }
}

// Takes the remote cache's variables out of the process environment into
// vortan's own settings before anything else runs: no thread has started
// yet, nothing has set a variable (the strings are still the ones the
// kernel placed, whose bytes are overwritten), and no task can inherit them
// or read them from /proc/<pid>/environ. A process holding a token, a
// signing key or a password is also kept from being dumped or inspected.
void take_remote_variables() {
  RemoteEnvironment taken =
      remote_environment_from(platform::take_env_with_prefix(k_remote_variable_prefix));
  bool holds_secret = (taken.token && !taken.token->empty()) ||
                      (taken.signing_key && !taken.signing_key->empty()) ||
                      (taken.remote && !url_secrets(*taken.remote).empty());
  if (holds_secret) {
    platform::stop_dumps();
  }
  keep_remote_environment(std::move(taken));
}

int run_program(int argc, char** argv) {
  take_remote_variables();
  platform::restore_child_signal();
  platform::raise_descriptor_limit();
  init_process_console(platform::is_terminal(platform::k_standard_output),
                       platform::current_environment());
  Console& console = process_console();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args, console.colour());
  if (auto* failure = std::get_if<argparse::ParseError>(&parsed)) {
    int status = exit_status_for(failure->kind);
    if (status == 0) {
      console.out(failure->message);
    } else if (status == 1) {
      OnStandardError beside_json(console);
      return guide_lost_user(asks_for_json(args) ? beside_json : console, args, *failure);
    } else {
      console.err(argparse::render_error(build_cli_command(), *failure, console.colour()));
    }
    return status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  if (cli.stop_grace) {
    set_stop_grace(*cli.stop_grace);
  }
  OnStandardError beside_json(console);
  Console& messages = prints_json(cli) ? beside_json : console;
  if (cli.directory) {
    if (Status entered = enter_directory(*cli.directory); !entered) {
      report_error(messages, wrap(entered.error(), "Cannot change to directory '" + *cli.directory +
                                                       "': " + entered.error().message));
      return 1;
    }
  }
  // Bare `vortan` opens the task picker; without a terminal it is a usage
  // error, as `vortan run` is, so that a CI line that forgot its command
  // fails.
  if (!cli.command && !platform::is_terminal(platform::k_standard_input)) {
    console.err(argparse::render_error(build_cli_command(), missing_command(), console.colour()));
    return 2;
  }
  // Without a terminal no task can be picked; saying "Exited." and succeeding
  // would let a script that forgot the task names pass having run nothing.
  if (const Run* run = cli.command ? std::get_if<Run>(&*cli.command) : nullptr;
      run != nullptr && opens_picker(*run) && !platform::is_terminal(platform::k_standard_input)) {
    console.err(
        argparse::render_error(build_cli_command(), missing_run_target(), console.colour()));
    return 2;
  }

  // After parsing: help, version and usage errors need no interrupt thread
  // (a Ctrl-C there simply ends the process), and they are most of what a
  // shell completion or a script calls.
  if (Status hook = install_interrupt_hook(); !hook) {
    console.err("Error: " + hook.error().message + "\n");
    return 1;
  }
  if (Status hook = install_job_control(); !hook) {
    console.err("Error: " + hook.error().message + "\n");
    return 1;
  }

  // The trace context and the exporter's settings are the ones vortan was
  // started with, whatever `.env` adds.
  keep_trace_environment(trace_variables_of(platform::current_environment()));
  load_env_file(messages, cli);
  // Read once, after `.env` has added its values; everything below works
  // from this copy, which holds none of the remote cache's variables.
  const platform::Env env = platform::current_environment();

  Status outcome = dispatch(console, cli, env);
  if (!outcome) {
    report_error(messages, outcome.error());
  }
  return exit_status_for(outcome);
}

}  // namespace

RunRequest run_request_for(const Run& run) {
  RunRequest request;
  request.tasks = run.tasks;
  request.workers = run.workers;
  request.dry_run = run.dry_run;
  request.args = run.args;
  request.tag = run.tag;
  request.keep_going = run.keep_going;
  request.force = run.force;
  request.explain = run.explain;
  request.report = run.report;
  // Named from where vortan started: watch's runs go on from the project
  // root.
  request.trace = run.trace;
  if (request.trace) {
    if (auto absolute = platform::absolute_path(*request.trace)) {
      request.trace = absolute->string();
    }
  }
  request.json = run.json;
  request.affected = run.affected;
  request.output = run.output;
  request.audit = run.audit;
  for (const auto& [key, value] : run.kv) {
    request.variables[key] = value;
  }
  return request;
}

bool opens_picker(const Run& run) { return run.tasks.empty() && !run.tag; }

argparse::ParseError missing_run_target() {
  return argparse::ParseError{
      .kind = argparse::ErrorKind::MissingRequiredArgument,
      .message = "no task to run: name the tasks or give a tag",
      .detail =
          "  [TASKS]... or --tag <TAG>\n"
          "  (the task picker needs a terminal on standard input)\n",
      .command_path = {"run"},
      .token = {},
  };
}

argparse::ParseError missing_command() {
  return argparse::ParseError{
      .kind = argparse::ErrorKind::MissingRequiredArgument,
      .message = "no command given: name one, such as 'run <TASKS>...'",
      .detail = "  (the task picker needs a terminal on standard input)\n",
      .command_path = {},
      .token = {},
  };
}

ErrorLine error_line(const Error& error, const Console& console) {
  std::string_view message = error.message;
  if (error.kind != ErrorKind::User) {
    return ErrorLine{false, console.paint("Error:", Style{.colour = Colour::Red, .bold = true}) +
                                " " + display_lines(error.message) + "\n"};
  }
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!message.empty() && is_space(message.front())) {
    message.remove_prefix(1);
  }
  while (!message.empty() && is_space(message.back())) {
    message.remove_suffix(1);
  }
  // Messages quote configuration text (task names, patterns): whatever it
  // holds is shown, never sent to the terminal as control sequences.
  return ErrorLine{true, display_lines(message)};
}

void report_error(Console& console, const Error& error) {
  ErrorLine line = error_line(error, console);
  if (line.user_error) {
    print_error(console, line.text);
  } else {
    console.err(line.text);
  }
  if (!error.suggestion.empty()) {
    std::string suggestion = suggestion_line(console, error.suggestion);
    line.user_error ? console.out(suggestion) : console.err(suggestion);
  }
}

int exit_status_for(argparse::ErrorKind kind) {
  switch (kind) {
    case argparse::ErrorKind::DisplayHelp:
    case argparse::ErrorKind::DisplayVersion:
      return 0;
    case argparse::ErrorKind::UnknownArgument:
    case argparse::ErrorKind::InvalidSubcommand:
      return 1;
    default:
      return 2;
  }
}

int exit_status_for(const Status& outcome) { return outcome.has_value() ? 0 : 1; }

int entry(int argc, char** argv) {
  int status = run_program(argc, argv);
  // Output that never arrived must not pass for success: `vortan tasks >
  // /dev/full` would otherwise print nothing and exit 0.
  if (auto failure = process_output_failure()) {
    report_error(process_console(),
                 wrap(*failure, "Failed to write to standard output: " + failure->message));
    status = status == 0 ? 1 : status;
  }
  // Worker threads of a run are never joined, so the process ends without
  // running static destructors underneath them.
  exit_now(status);
}

}  // namespace vortan
