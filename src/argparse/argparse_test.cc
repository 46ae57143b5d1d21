/*
 * Checks parsing and the text rendered from a declaration against one small command tree built by
 * `tool()`. Table-driven cases go through `parse_ok` or `parse_error`, which unwrap the outcome
 * and record a test failure when it is of the wrong kind. The remaining tests compare usage lines,
 * an error report and a help page with their exact text, so a change in spacing or wording shows
 * up here.
 */
#include "argparse/argparse.h"

#include <gtest/gtest.h>

namespace vortan::argparse {
namespace {

// A small declaration exercising every kind of argument.
Command tool() {
  Command root;
  root.name = "tool";
  root.version = "0.1";
  root.about = "A tool";

  Command build;
  build.name = "build";
  build.about = "Build things";
  Arg verbose{.id = "verbose", .kind = Arg::Kind::Flag, .short_name = 'v', .help = "Talk more"};
  // Lets -v be repeated, which the cluster case with a count of 2 relies on.
  verbose.multiple = true;
  Arg quick{.id = "quick", .kind = Arg::Kind::Flag, .short_name = 'q', .long_name = "quick"};
  Arg out{.id = "out",
          .kind = Arg::Kind::Option,
          .short_name = 'o',
          .long_name = "out",
          .value_name = "FILE",
          .help = "Where to write"};
  // It has no short form, so the help page must indent it, and it has a default, so matches must
  // contain it even when it is not given.
  Arg mode{.id = "mode",
           .kind = Arg::Kind::Option,
           .long_name = "mode",
           .value_name = "MODE",
           .default_value = "fast",
           .possible_values = {"fast", "slow"}};
  Arg target{.id = "target",
             .kind = Arg::Kind::Positional,
             .value_name = "TARGET",
             .help = "What to build",
             .required = true};
  // Because `last` is set, this argument takes words only after `--`. A second bare word therefore
  // has nowhere to go, which the "one positional too many" case depends on.
  Arg extra{.id = "extra",
            .kind = Arg::Kind::Positional,
            .value_name = "EXTRA",
            .multiple = true,
            .last = true};
  build.args = {verbose, quick, out, mode, target, extra};
  root.subcommands.push_back(build);
  return root;
}

Matches parse_ok(const std::vector<std::string>& args) {
  auto outcome = parse(tool(), args);
  if (auto* failure = std::get_if<ParseError>(&outcome)) {
    ADD_FAILURE() << "unexpected error: " << failure->message;
    // ADD_FAILURE does not stop the test, so a value must still be returned. Its `sub` is null,
    // and callers have to check that before following it.
    return {};
  }
  return std::get<Matches>(outcome);
}

ParseError parse_error(const std::vector<std::string>& args) {
  auto outcome = parse(tool(), args);
  if (auto* failure = std::get_if<ParseError>(&outcome)) {
    return *failure;
  }
  ADD_FAILURE() << "parsed without error";
  // The value-initialised error has the kind DisplayHelp, the first enumerator, so a caller
  // expecting a usage error fails its own check as well.
  return {};
}

TEST(Argparse, ShortClustersAndValueForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int verbose;
    bool quick;
    std::optional<std::string> out;
  };
  // In `-vvqo f`, the two v's count 2, q sets the flag, and o, which needs a value and ends the
  // cluster, takes the next word. In `--out=a=b` only the first `=` separates, leaving `a=b`.
  const Case cases[] = {
      {"cluster of flags then a separate value", {"build", "-vvqo", "f", "t"}, 2, true, "f"},
      {"value glued to the letter", {"build", "-vof", "t"}, 1, false, "f"},
      {"value after =", {"build", "-o=f", "t"}, 0, false, "f"},
      {"long with =", {"build", "--out=a=b", "t"}, 0, false, "a=b"},
      {"empty value after =", {"build", "--out=", "t"}, 0, false, ""},
      {"value that starts with a dash only when glued", {"build", "--out=-x", "t"}, 0, false, "-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Matches m = parse_ok(c.args);
    // A fatal check, since the lines below dereference `sub`. It leaves the test at once, so later
    // cases do not run.
    ASSERT_NE(m.sub, nullptr);
    // `at` throws for a missing key, so a flag that was not given is looked up with `count` first.
    EXPECT_EQ(m.sub->flags.count("verbose") ? m.sub->flags.at("verbose") : 0, c.verbose);
    EXPECT_EQ(m.sub->flag("quick"), c.quick);
    EXPECT_EQ(m.sub->one("out"), c.out);
    EXPECT_EQ(m.sub->one("target"), "t");
    EXPECT_EQ(m.sub->one("mode"), "fast");  // the default fills in
  }
}

TEST(Argparse, ErrorsNameTheOffendingWord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ErrorKind kind;
    std::string token;
  };
  // For a cluster the token is the single bad letter with its dash, `-x` rather than `-vx`. The
  // `--nope` case also lacks the required TARGET, so it fixes which of the two errors is reported.
  const Case cases[] = {
      {"unknown letter inside a cluster", {"build", "-vx", "t"}, ErrorKind::UnknownArgument, "-x"},
      {"unknown long option", {"build", "--nope"}, ErrorKind::UnknownArgument, "--nope"},
      {"one positional too many", {"build", "t", "u"}, ErrorKind::UnknownArgument, "u"},
      {"unknown subcommand", {"biuld"}, ErrorKind::InvalidSubcommand, "biuld"},
      {"unknown subcommand after help", {"help", "biuld"}, ErrorKind::InvalidSubcommand, "biuld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseError failure = parse_error(c.args);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.token, c.token);
  }
}

TEST(Argparse, UsageLinesAndErrorReport) {
  EXPECT_EQ(render_usage(tool(), {}), "tool [COMMAND]");
  EXPECT_EQ(render_usage(tool(), {"build"}), "tool build [OPTIONS] <TARGET> [-- <EXTRA>...]");
  // `help` is not declared in `tool()`, so this covers the path on which the built-in command is
  // made up.
  EXPECT_EQ(render_usage(tool(), {"help"}), "tool help [COMMAND]...");

  // Uses a real parse failure rather than a hand-made one, so the parser's message, detail and
  // command path are tested together with the layout.
  ParseError failure = parse_error({"build", "--mode", "medium", "t"});
  EXPECT_EQ(render_error(tool(), failure, false),
            "error: invalid value 'medium' for '--mode <MODE>'\n"
            "  [possible values: fast, slow]\n"
            "\n"
            "Usage: tool build [OPTIONS] <TARGET> [-- <EXTRA>...]\n"
            "\n"
            "For more information, try '--help'.\n");
  failure = parse_error({"build"});
  EXPECT_EQ(failure.kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(failure.detail, "  <TARGET>\n");
}

TEST(Argparse, HelpPageAlignsEveryEntry) {
  std::string page = render_help(tool(), {"build"}, false, false);
  // The longest label, `    --mode <MODE>`, has 17 characters and sets the column for both
  // sections. Entries without help end right after their label, with no trailing spaces.
  EXPECT_EQ(page,
            "Build things\n"
            "\n"
            "Usage: tool build [OPTIONS] <TARGET> [-- <EXTRA>...]\n"
            "\n"
            "Arguments:\n"
            "  <TARGET>           What to build\n"
            "  [EXTRA]...\n"
            "\n"
            "Options:\n"
            "  -v                 Talk more\n"
            "  -q, --quick\n"
            "  -o, --out <FILE>   Where to write\n"
            "      --mode <MODE>  [default: fast] [possible values: fast, slow]\n"
            "  -h, --help         Print help\n");
  std::string coloured = render_help(tool(), {"build"}, false, true);
  EXPECT_NE(coloured.find("\x1b[1mUsage:\x1b[0m"), std::string::npos);
  // The plain page must contain no escape character at all, not just no bold heading.
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vortan::argparse
