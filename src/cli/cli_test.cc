/*
 * Feeds word lists to `parse_cli` and checks what comes back: a `Cli` for accepted command lines,
 * a `ParseError` for rejected ones and for help and version requests. Two tables carry most of the
 * cases, one comparing whole `Cli` values, the other the error kind, the exit status from
 * `exit_status_for` and, where given, the message. The remaining tests pin the token and command
 * path of a failure, the wording and layout of help pages, the order of the subcommands and the
 * actions of `cache`. The parser takes the program name as its first word, so the cases list only
 * what follows it and a helper puts the name in front. No state passes from one test to another.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/entry.h"

namespace vortan {
namespace {

using argparse::ErrorKind;
using argparse::ParseError;

// `watch` of `tasks`, its run options as `adjust` leaves them.
Watch watching(std::vector<std::string> tasks, const std::function<void(Run&)>& adjust = {}) {
  Watch watch;
  watch.run.tasks = std::move(tasks);
  // The default `adjust` is an empty `std::function`; calling it would throw
  // `std::bad_function_call`, so it is tested first.
  if (adjust) {
    adjust(watch.run);
  }
  return watch;
}

// Puts the program name in front, which `parse_cli` expects as its first word: {"run", "a"}
// becomes {"vortan", "run", "a"}. `words` is taken by value, so the const tables below are not
// changed.
std::vector<std::string> line(std::vector<std::string> words) {
  words.insert(words.begin(), "vortan");
  return words;
}

// Compares the whole `Cli`, so a row also fails when an option it does not mention differs from
// its default. A new field in `Run` or `Cli` is covered as soon as it exists, through the
// defaulted `operator==`.
TEST(Cli, ParsesCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Cli want;
  };
  // `vortan::` is needed inside a test body: the body is a member of a class derived from
  // `testing::Test`, whose own member `Run` would be found first.
  vortan::Run defaults;
  // Starts each expected value from a fresh default `Run` and lets the row change only what its
  // words set. The parameter is `auto` because each lambda passed in has its own type.
  auto run = [](auto edit) {
    vortan::Run r;
    edit(r);
    return Cli{r};
  };
  const Case cases[] = {
      {"no subcommand", {}, Cli{}},
      {"run without options takes the defaults", {"run"}, Cli{defaults}},
      {"task names", {"run", "a", "b", "c"}, run([](vortan::Run& r) {
         r.tasks = {"a", "b", "c"};
       })},
      {"words after -- are arguments, even option-like ones",
       {"run", "test", "--", "-k", "login"},
       run([](vortan::Run& r) {
         r.tasks = {"test"};
         // After `--` the word "-k" is no longer read as `--key-value`, so `kv` stays empty and
         // both words arrive here in order.
         r.args = {"-k", "login"};
       })},
      {"only the first -- separates",
       {"run", "a", "--", "b", "--", "--tag"},
       run([](vortan::Run& r) {
         r.tasks = {"a"};
         // The first `--` is dropped as the separator; the second is an ordinary argument and is
         // kept.
         r.args = {"b", "--", "--tag"};
       })},
      {"key-value splits at the first = and keeps duplicates in order",
       {"run", "t", "-k", "a=b=c", "--key-value", "=x", "-k", "a=", "-k", "a=2"},
       run([](vortan::Run& r) {
         r.tasks = {"t"};
         // An empty key ("=x") and an empty value ("a=") are both accepted. The two later entries
         // for "a" stay separate here; `run_request_for` assigns them in this order, so "2" is the
         // value that remains.
         r.kv = {{"a", "b=c"}, {"", "x"}, {"a", ""}, {"a", "2"}};
       })},
      {"-w 4", {"run", "-w", "4"}, run([](vortan::Run& r) { r.workers = "4"; })},
      {"-w4", {"run", "-w4"}, run([](vortan::Run& r) { r.workers = "4"; })},
      {"--workers=4", {"run", "--workers=4"}, run([](vortan::Run& r) { r.workers = "4"; })},
      {"--workers 4", {"run", "--workers", "4"}, run([](vortan::Run& r) { r.workers = "4"; })},
      {"-j 2", {"run", "-j", "2"}, run([](vortan::Run& r) { r.workers = "2"; })},
      {"--jobs=auto", {"run", "--jobs=auto"}, run([](vortan::Run& r) { r.workers = "auto"; })},
      {"-C before the command",
       {"-C", "sub/dir", "run"},
       [] {
         // `directory` belongs to `Cli` and not to `Run`, so the `run` helper above cannot set it;
         // a lambda called on the spot builds the value instead.
         Cli cli{vortan::Run{}};
         cli.directory = "sub/dir";
         return cli;
       }()},
      {"the hidden grace period before the command",
       {"--stop-grace", "250", "run"},
       [] {
         Cli cli{vortan::Run{}};
         cli.stop_grace = std::chrono::milliseconds(250);
         return cli;
       }()},
      {"options may follow task names",
       {"run", "lint", "--dry-run", "-t", "ci", "test"},
       run([](vortan::Run& r) {
         // The words on either side of the options are gathered into one list in the order typed;
         // "ci" is missing from it because `-t` took it as its value.
         r.tasks = {"lint", "test"};
         r.dry_run = true;
         r.tag = "ci";
       })},
      {"a lone dash is a task name", {"run", "-"}, run([](vortan::Run& r) { r.tasks = {"-"}; })},
      {"init without a template", {"init"}, Cli{Init{}}},
      {"init with a template", {"init", "django"}, Cli{Init{"django"}}},
      {"init here", {"init", "--here", "auto"}, Cli{Init{"auto", true}}},
      {"tasks", {"tasks"}, Cli{Tasks{}}},
      {"tasks as JSON", {"tasks", "--json"}, Cli{Tasks{.names = false, .json = true}}},
      {"report, force, explain and the JSON plan",
       {"run", "t", "--report", "r.json", "-f", "--explain", "--dry-run", "--json"},
       run([](vortan::Run& r) {
         r.tasks = {"t"};
         r.report = "r.json";
         r.force = true;
         r.explain = true;
         r.dry_run = true;
         r.json = true;
       })},
      {"affected since a ref", {"run", "ci", "--affected", "origin/main"}, run([](vortan::Run& r) {
         r.tasks = {"ci"};
         r.affected = "origin/main";
       })},
      {"watch without tasks parses", {"watch"}, Cli{watching({})}},
      {"watch with tasks", {"watch", "a", "b"}, Cli{watching({"a", "b"})}},
      {"watch takes run's options",
       {"watch", "serve", "-w", "2", "--keep-going", "--tag", "dev", "-k", "a=b", "--output",
        "prefixed", "--", "-x"},
       Cli{watching({"serve"},
                    [](vortan::Run& run) {
                      // These go into the `Run` nested in `Watch`, the same fields a plain `run`
                      // fills, so `run_request_for` can serve both commands.
                      run.workers = "2";
                      run.kv = {{"a", "b"}};
                      run.args = {"-x"};
                      run.tag = "dev";
                      run.keep_going = true;
                      run.output = "prefixed";
                    })}},
      // A bare --audit warns; a mode comes only attached, so the next word
      // stays a task name.
      {"bare --audit", {"run", "--audit", "lint"}, run([](vortan::Run& r) {
         r.tasks = {"lint"};
         r.audit = "warn";
       })},
      {"--audit=strict", {"run", "--audit=strict"}, run([](vortan::Run& r) {
         // `tasks` stays empty and the parser accepts that. Whether such a run opens the picker or
         // is a usage error is decided after parsing, with `opens_picker`.
         r.audit = "strict";
       })},
      {"doctor", {"doctor"}, Cli{Doctor{}}},
      {"graph", {"graph"}, Cli{Graph{}}},
      {"completions bash", {"completions", "bash"}, Cli{Completions{Shell::Bash}}},
      {"completions zsh", {"completions", "zsh"}, Cli{Completions{Shell::Zsh}}},
      {"completions fish", {"completions", "fish"}, Cli{Completions{Shell::Fish}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_cli(line(c.args));
    // A failed row is reported and skipped, so the rest of the table still runs and the `std::get`
    // below cannot throw on the wrong alternative.
    if (auto* failure = std::get_if<ParseError>(&parsed)) {
      ADD_FAILURE() << "parse error: " << failure->message;
      continue;
    }
    EXPECT_EQ(std::get<Cli>(parsed), c.want);
  }
}

// Help and version also arrive as a `ParseError`, since `parse_cli` returns either a `Cli` or a
// failure; their kind maps to status 0. Unknown words give 1, which leads to the usage guide, and
// the other kinds give 2.
TEST(Cli, RejectsCommandLinesWithTheRightGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ErrorKind kind;
    int status;
    std::string message;  // expected message, or empty to skip
  };
  // The rows are grouped by status: 0, then 1, then 2. Invalid UTF-8 shows up in two groups,
  // because in place of a subcommand it is merely an unknown command (1), while as a task name or
  // option value it is an encoding error (2). The grace period of 86400001 is one above a day, 24
  // * 60 * 60 * 1000 = 86400000 milliseconds, and gets the same message as a value that is no
  // whole number.
  const Case cases[] = {
      {"-h", {"-h"}, ErrorKind::DisplayHelp, 0, ""},
      {"--help", {"--help"}, ErrorKind::DisplayHelp, 0, ""},
      {"help", {"help"}, ErrorKind::DisplayHelp, 0, ""},
      {"help run", {"help", "run"}, ErrorKind::DisplayHelp, 0, ""},
      {"run -h after other words", {"run", "a", "-w", "2", "-h"}, ErrorKind::DisplayHelp, 0, ""},
      {"-V", {"-V"}, ErrorKind::DisplayVersion, 0, "vortan 1.0.12\n"},
      {"--version", {"--version"}, ErrorKind::DisplayVersion, 0, "vortan 1.0.12\n"},

      {"misspelt subcommand", {"tset"}, ErrorKind::InvalidSubcommand, 1, ""},
      {"invalid UTF-8 subcommand", {"\xff\xfe"}, ErrorKind::InvalidSubcommand, 1, ""},
      {"unknown top-level option", {"--bogus"}, ErrorKind::UnknownArgument, 1, ""},
      {"unknown option of run", {"run", "--bogus"}, ErrorKind::UnknownArgument, 1, ""},
      {"version is not an option of run", {"run", "-V"}, ErrorKind::UnknownArgument, 1, ""},
      {"tasks takes no words", {"tasks", "extra"}, ErrorKind::UnknownArgument, 1, ""},
      {"init takes one template", {"init", "a", "b"}, ErrorKind::UnknownArgument, 1, ""},
      {"help of an unknown subcommand", {"help", "bogus"}, ErrorKind::InvalidSubcommand, 1, ""},

      {"missing shell",
       {"completions"},
       ErrorKind::MissingRequiredArgument,
       2,
       "the following required arguments were not provided:"},
      {"shell in other letter case",
       {"completions", "Bash"},
       ErrorKind::InvalidValue,
       2,
       "invalid value 'Bash' for '<SHELL>'"},
      {"unknown shell",
       {"completions", "powershell"},
       ErrorKind::InvalidValue,
       2,
       "invalid value 'powershell' for '<SHELL>'"},
      {"unknown output mode",
       {"run", "--output", "loud"},
       ErrorKind::InvalidValue,
       2,
       "invalid value 'loud' for '--output <MODE>'"},
      {"unknown audit mode",
       {"run", "--audit=loud"},
       ErrorKind::InvalidValue,
       2,
       "invalid value 'loud' for '--audit <MODE>'"},
      {"key-value without =",
       {"run", "-k", "abc"},
       ErrorKind::InvalidValue,
       2,
       "invalid value 'abc' for '--key-value <KV>': invalid format: 'abc' (use key=value)"},
      {"workers at the end",
       {"run", "-w"},
       ErrorKind::MissingValue,
       2,
       "a value is required for '--workers <WORKERS>' but none was supplied"},
      {"workers followed by an option",
       {"run", "--workers", "--dry-run"},
       ErrorKind::MissingValue,
       2,
       "a value is required for '--workers <WORKERS>' but none was supplied"},
      {"tag before the separator",
       {"run", "-t", "--", "x"},
       ErrorKind::MissingValue,
       2,
       "a value is required for '--tag <TAG>' but none was supplied"},
      {"workers twice",
       {"run", "-w", "1", "--workers=2"},
       ErrorKind::ArgumentConflict,
       2,
       "the argument '--workers <WORKERS>' cannot be used multiple times"},
      {"workers and jobs",
       {"run", "-w", "1", "-j", "2"},
       ErrorKind::ArgumentConflict,
       2,
       "the argument '--workers <WORKERS>' cannot be used with '--jobs <JOBS>'"},
      {"workers not a number",
       {"run", "-w", "abc"},
       ErrorKind::InvalidValue,
       2,
       "invalid value 'abc' for '--workers <WORKERS>': invalid digit found in string"},
      {"jobs zero",
       {"run", "--jobs", "0"},
       ErrorKind::InvalidValue,
       2,
       "invalid value '0' for '--jobs <JOBS>': must be at least 1"},
      {"-C without a directory", {"-C"}, ErrorKind::MissingValue, 2, ""},
      {"a grace period that is not a whole number of milliseconds",
       {"--stop-grace", "1.5", "run"},
       ErrorKind::InvalidValue,
       2,
       "invalid value '1.5' for '--stop-grace <MS>': expected a number of milliseconds"},
      {"a grace period longer than a day",
       {"--stop-grace=86400001", "run"},
       ErrorKind::InvalidValue,
       2,
       "invalid value '86400001' for '--stop-grace <MS>': expected a number of milliseconds"},
      {"dry-run twice",
       {"run", "--dry-run", "--dry-run"},
       ErrorKind::ArgumentConflict,
       2,
       "the argument '--dry-run' cannot be used multiple times"},
      {"a value for a flag", {"run", "--dry-run=yes"}, ErrorKind::UnexpectedValue, 2, ""},
      {"invalid UTF-8 workers",
       {"run", "-w", "\xc3\x28"},
       ErrorKind::InvalidUtf8,
       2,
       "invalid UTF-8 was detected in one or more arguments"},
      {"invalid UTF-8 task name", {"run", "t\xff"}, ErrorKind::InvalidUtf8, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_cli(line(c.args));
    auto* failure = std::get_if<ParseError>(&parsed);
    // Here a null pointer is the failing case: the words were accepted although the row expects a
    // rejection.
    if (failure == nullptr) {
      ADD_FAILURE() << "parsed without error";
      continue;
    }
    EXPECT_EQ(failure->kind, c.kind);
    // The status is computed from the kind actually returned, so a row fails if either the
    // parser's kind or the mapping in `exit_status_for` changes.
    EXPECT_EQ(exit_status_for(failure->kind), c.status);
    if (!c.message.empty()) {
      // The match is exact and covers `message` alone; the separate `detail` text of a failure is
      // not compared.
      EXPECT_EQ(failure->message, c.message);
    }
  }
}

// `guide_lost_user` builds its notice from these two fields: the leading "-" of the token makes it
// say "option", and the path names the command. The token must therefore be the rejected word, not
// the valid "test" before it.
TEST(Cli, UnknownArgumentNamesTheWordAndTheCommand) {
  auto parsed = parse_cli(line({"run", "test", "--bogus"}));
  const auto& failure = std::get<ParseError>(parsed);
  EXPECT_EQ(failure.token, "--bogus");
  // The path leaves out the program name; an empty path means the failure happened before any
  // subcommand.
  EXPECT_EQ(failure.command_path, std::vector<std::string>{"run"});
}

TEST(Cli, HelpPagesShowTheDeclaredTexts) {
  // Help text travels in the failure's `message`. `parse_cli` is called without colour, so the
  // searches below match plain text. If the words parsed as a command instead, `std::get` would
  // throw and end the test.
  auto page = [](std::vector<std::string> args) {
    auto parsed = parse_cli(line(std::move(args)));
    return std::get<ParseError>(parsed).message;
  };
  std::string short_page = page({"-h"});
  std::string long_page = page({"--help"});
  // The newline is part of the expected text, so the first line must be exactly this. `-h` and
  // `--help` open with different descriptions.
  EXPECT_TRUE(short_page.starts_with("Fast, Python-aware task runner\n")) << short_page;
  EXPECT_NE(short_page.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_TRUE(long_page.starts_with(
      "Vortan is a C++ task runner for Python backend projects with deterministic caching, "
      "parallel execution, and DAG-based scheduling.\n"))
      << long_page;
  EXPECT_NE(long_page.find("Print help (see a summary with '-h')"), std::string::npos);
  for (const auto* text :
       {"Usage: vortan [OPTIONS] [COMMAND]", "Commands:", "Options:", "Print version",
        "Print this message or the help of the given subcommand(s)"}) {
    EXPECT_NE(long_page.find(text), std::string::npos) << text;
  }
  // Subcommands in declaration order, help last.
  std::size_t previous = 0;
  for (const auto* name :
       {"init ", "run ", "tasks ", "watch ", "doctor ", "graph ", "completions ", "help "}) {
    // The newline and two spaces tie the match to the start of a command row, and the space after
    // the name stops it from matching a longer word, so a mention inside a description does not
    // count.
    std::size_t at = long_page.find(std::string("\n  ") + name);
    // Must stop the test: `npos` is the largest `std::size_t`, so it would pass the comparison
    // below and, once stored in `previous`, make the later names fail.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    previous = at;
  }

  std::string run_page = page({"help", "run"});
  // `help run` and `run --help` must give the same page, the long one.
  EXPECT_EQ(run_page, page({"run", "--help"}));
  // The column padding is part of these texts. Descriptions start 25 characters after the start of
  // the option: `-w, --workers <WORKERS>` takes 23 and gets 2 spaces, `-j, --jobs <JOBS>` takes 17
  // and gets 8. A change of the column width breaks several of them at once.
  for (const auto* text :
       {"Usage: vortan run [OPTIONS] [TASKS]... [-- <ARGS>...]",
        "-w, --workers <WORKERS>  Number of parallel workers [default: auto]",
        "-j, --jobs <JOBS>        Same as --workers",
        "-k, --key-value <KV>     Pass variables: -k key=value",
        "    --dry-run            Preview the execution plan without running commands",
        "-t, --tag <TAG>          Filter tasks by a specific tag (e.g., --tag ci)",
        "Pass additional arguments to the task command (e.g. vortan run test -- -k login)"}) {
    EXPECT_NE(run_page.find(text), std::string::npos) << text << "\n" << run_page;
  }
  EXPECT_NE(page({"completions", "-h"}).find("  <SHELL>     [possible values: bash, zsh, fish]\n"),
            std::string::npos);
  EXPECT_NE(page({"help", "help"}).find("Print help for the subcommand(s)"), std::string::npos);
}

// Pins the order as well as the names; it matches the order of the alternatives in `Commands`.
// `help` is not among them, though the help page lists it.
TEST(Cli, SubcommandNamesFollowTheDeclaration) {
  EXPECT_EQ(subcommand_names(build_cli_command()),
            (std::vector<std::string>{"init", "run", "tasks", "watch", "doctor", "graph",
                                      "completions", "cache"}));
}

// The action is a required word from a fixed set: leaving it out and naming an unknown one are
// different error kinds, both with exit status 2.
TEST(Cli, CacheTakesOneOfItsActions) {
  auto parsed = [](std::vector<std::string> words) {
    words.insert(words.begin(), "vortan");
    return parse_cli(words);
  };
  // `command` is an optional, and an empty one compares unequal to a value, so this also proves
  // that a subcommand was recorded. `Keygen` is the default of `Cache::action`; the `pubkey` case
  // below shows that the word is really converted.
  EXPECT_EQ(std::get<Cli>(parsed({"cache", "keygen"})).command,
            Commands(Cache{Cache::Action::Keygen}));
  EXPECT_EQ(std::get<Cli>(parsed({"cache", "pubkey"})).command,
            Commands(Cache{Cache::Action::Pubkey}));
  EXPECT_EQ(std::get<argparse::ParseError>(parsed({"cache"})).kind,
            argparse::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(std::get<argparse::ParseError>(parsed({"cache", "sign"})).kind,
            argparse::ErrorKind::InvalidValue);
}

}  // namespace
}  // namespace vortan
