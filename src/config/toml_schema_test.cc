/*
 * Feeds configuration text held in string literals, or built in memory, to `parse_config_text` and
 * pins down the outcome: the loaded `Config`, the warnings attached to it, or the error message.
 * Each test goes through the `parse` helper and shares no mutable state with the others, so they
 * can run alone or in any order. Most of the larger tests walk a table of named cases. Message
 * texts are compared literally, so rewording an error or shifting a reported position shows up
 * here. The last two tests turn to deep nesting and random bytes, where the point is that the
 * parser returns at all.
 */
#include "config/toml_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <random>
#include <string>

namespace vortan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = ConfigSource::Kind;

// The label is fixed for both kinds, so schema errors from the pyproject cases also end in "in
// vortan.toml". The missing-section error is the exception: it names pyproject.toml whatever label
// is passed.
Result<Config> parse(std::string_view text, Kind kind = Kind::Standalone) {
  return parse_config_text(text, kind, "vortan.toml");
}

TEST(TomlSchema, TaskWithOnlyCmdTakesDefaults) {
  auto config = parse("[tasks.lint]\ncmd = \"ruff check\"\n");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  ASSERT_EQ(config->tasks.size(), 1U);
  const TaskConfig& lint = config->tasks.at("lint");
  EXPECT_EQ(lint.cmd, "ruff check");
  // An absent description becomes this placeholder text, while an absent `hint` stays an empty
  // optional that callers can tell apart from a hint written as "".
  EXPECT_EQ(lint.description, "No description provided.");
  EXPECT_FALSE(lint.hint.has_value());
  EXPECT_TRUE(lint.inputs.empty());
  EXPECT_TRUE(lint.tags.empty());
  EXPECT_TRUE(lint.allow_exit_codes.empty());
  EXPECT_TRUE(lint.depends_on.empty());
  EXPECT_FALSE(lint.ignore_errors);
  EXPECT_TRUE(config->vars.empty());
}

TEST(TomlSchema, ReadsEveryFieldAsWritten) {
  // The raw literal hands backslashes and line breaks to the TOML parser untouched. In `cmd`, the
  // backslash at the end of the line makes TOML drop the newline and the indentation after it, so
  // the two lines become "pytest -q". `misspelt_depends` and `[other]` are there to show that
  // unknown names do not stop a load.
  auto config = parse(R"(
[vars]
DB = "postgres://"
"odd name" = ''

[tasks.test]
cmd = """pytest \
  -q"""
description = 'Run tests'
hint = "Is the database up?"
inputs = ["src/", "tests/", "src/"]
outputs = ["dist/", "*.whl"]
input_env = ["DJANGO_SETTINGS", "CI"]
tags = ["ci"]
allow_exit_codes = [0, 5, -2147483648, 2147483647]
depends_on = ["lint", "build"]
ignore_errors = true
env = { DJANGO_SETTINGS_MODULE = "app.settings.${ENV:-test}", EMPTY = "" }
cwd = "backend"
timeout = 1.5
misspelt_depends = ["ignored"]

[tasks."my task"]
cmd = "echo ünïcode"

[other]
anything = 1
)");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  const TaskConfig& test = config->tasks.at("test");
  EXPECT_EQ(test.cmd, "pytest -q");
  EXPECT_EQ(test.description, "Run tests");
  EXPECT_EQ(test.hint, "Is the database up?");
  // Order and duplicates survive: "src/" is listed twice and must come back twice.
  EXPECT_EQ(test.inputs, (std::vector<std::string>{"src/", "tests/", "src/"}));
  EXPECT_EQ(test.outputs, (std::vector<std::string>{"dist/", "*.whl"}));
  EXPECT_EQ(test.input_env, (std::vector<std::string>{"DJANGO_SETTINGS", "CI"}));
  EXPECT_EQ(test.tags, (std::vector<std::string>{"ci"}));
  // Both ends of the 32-bit signed range are accepted. The error table below has the other side of
  // the limit, where 3000000000 is refused.
  EXPECT_EQ(test.allow_exit_codes, (std::vector<std::int32_t>{0, 5, INT32_MIN, INT32_MAX}));
  EXPECT_EQ(test.depends_on, (std::vector<std::string>{"lint", "build"}));
  EXPECT_TRUE(test.ignore_errors);
  // `${ENV:-test}` must come through unexpanded, since parsing does no substitution, and EMPTY
  // must be present with an empty value instead of being dropped.
  EXPECT_EQ(test.env, (std::map<std::string, std::string>{
                          {"DJANGO_SETTINGS_MODULE", "app.settings.${ENV:-test}"}, {"EMPTY", ""}}));
  EXPECT_EQ(test.cwd, "backend");
  // The file gives seconds, possibly fractional, and the config holds milliseconds: 1.5 becomes
  // 1500.
  EXPECT_EQ(test.timeout, std::chrono::milliseconds(1500));
  // A task without `timeout` gets no value at all, not zero; zero is refused as an error when
  // written.
  EXPECT_EQ(config->tasks.at("my task").timeout, std::nullopt);
  EXPECT_EQ(config->tasks.at("my task").cmd, "echo ünïcode");
  EXPECT_EQ(config->vars,
            (std::map<std::string, std::string>{{"DB", "postgres://"}, {"odd name", ""}}));
}

// The `[cache]` table, top level in vortan.toml and under [tool.vortan] in
// pyproject.toml, is read as written; its values are checked later.
TEST(TomlSchema, CacheTableIsReadInBothForms) {
  // The bare `[tasks]` header is needed because a configuration without a `tasks` table is an
  // error, even when only `[cache]` is of interest.
  auto standalone = parse("[cache]\nremote = \"http://c:8080\"\nmode = \"bogus\"\n[tasks]\n");
  ASSERT_TRUE(standalone.has_value()) << standalone.error().message;
  EXPECT_EQ(standalone->cache, (CacheConfig{.remote = "http://c:8080", .mode = "bogus"}));
  auto pyproject =
      parse("[tool.vortan.cache]\nmode = \"read-write\"\n[tool.vortan.tasks]\n", Kind::Pyproject);
  ASSERT_TRUE(pyproject.has_value()) << pyproject.error().message;
  EXPECT_EQ(pyproject->cache, (CacheConfig{.remote = std::nullopt, .mode = "read-write"}));
  EXPECT_EQ(parse("[tasks]\n")->cache, CacheConfig{});

  // The position is that of the value, not of the key: in `remote = 8080` the key starts at column
  // 1 and the number at column 10.
  auto wrong = parse("[cache]\nremote = 8080\n[tasks]\n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            "invalid type: integer `8080`, expected a string for key `cache.remote` at line 2 "
            "column 10 in vortan.toml");
  // `cache` must be a table. A plain string in its place fails the whole load; it is not treated
  // as a missing section.
  EXPECT_FALSE(parse("cache = \"http://c\"\n[tasks]\n").has_value());
}

TEST(TomlSchema, PyprojectReadsToolVortanAndIgnoresTheRest) {
  auto config = parse(R"(
[project]
name = "app"

[tool.black]
line-length = 100

[tool.vortan.vars]
A = "1"

[tool.vortan.tasks.fmt]
cmd = "black ."
)",
                      Kind::Pyproject);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->tasks.at("fmt").cmd, "black .");
  EXPECT_EQ(config->vars.at("A"), "1");
  // `[project]` and `[tool.black]` hold keys vortan does not know, yet neither may produce a
  // warning, because only what lies under `[tool.vortan]` is checked.
  EXPECT_TRUE(config->warnings.empty());
}

// A key vortan does not know still loads, but is flagged with the closest
// known key when there is one; other tools' tables and variable names are
// not vortan's keys.
TEST(TomlSchema, UnknownKeysAreFlaggedInFileOrder) {
  struct Case {
    const char* name;
    const char* text;
    Kind kind;
    // The complete list in the expected order, so an extra warning fails the case just as a
    // missing one does; an empty list demands silence.
    std::vector<std::string> want;
  };
  // Two kinds of suggestion are covered. Some are near misspellings, such as `varz` for `vars`;
  // others are words with the same role but a different spelling, such as `sources` for `inputs`
  // or `dir` for `cwd`, which spelling distance alone would not find. `retries` has no counterpart
  // and gets no suggestion. The order is that of the text, not the alphabet: `sources` is reported
  // before `generates`.
  const Case cases[] = {
      {"misspelt task key",
       "[tasks.lint]\ncmd = \"ruff\"\ndepend_on = [\"fmt\"]\n[tasks.fmt]\ncmd = \"x\"\n",
       Kind::Standalone,
       {"Unknown key 'depend_on' in task 'lint' (did you mean 'depends_on'?)"}},
      {"top level, then a task key with nothing close",
       "varz = {}\n[tasks.a]\ncmd = \"x\"\nretries = 5\n",
       Kind::Standalone,
       {"Unknown key 'varz' (did you mean 'vars'?)", "Unknown key 'retries' in task 'a'"}},
      {"inside [tool.vortan] only",
       "[tool.black]\nline = 1\n[tool.vortan]\ntask = 1\n[tool.vortan.tasks.t]\ncmd = \"x\"\n"
       "input = []\n",
       Kind::Pyproject,
       {"Unknown key 'task' (did you mean 'tasks'?)",
        "Unknown key 'input' in task 't' (did you mean 'inputs'?)"}},
      {"names other tools use",
       "[tasks.t]\ncmd = \"x\"\ndeps = []\ndepends = []\nsources = []\ngenerates = []\n"
       "desc = \"\"\nhelp = \"\"\ndir = \"\"\nignore_error = true\nignore_fail = true\n",
       Kind::Standalone,
       {"Unknown key 'deps' in task 't' (did you mean 'depends_on'?)",
        "Unknown key 'depends' in task 't' (did you mean 'depends_on'?)",
        "Unknown key 'sources' in task 't' (did you mean 'inputs'?)",
        "Unknown key 'generates' in task 't' (did you mean 'outputs'?)",
        "Unknown key 'desc' in task 't' (did you mean 'description'?)",
        "Unknown key 'help' in task 't' (did you mean 'description'?)",
        "Unknown key 'dir' in task 't' (did you mean 'cwd'?)",
        "Unknown key 'ignore_error' in task 't' (did you mean 'ignore_errors'?)",
        "Unknown key 'ignore_fail' in task 't' (did you mean 'ignore_errors'?)"}},
      {"variables take any name", "[vars]\ndepend_on = \"1\"\n[tasks]\n", Kind::Standalone, {}},
      {"cache table",
       "[cache]\nremote = \"http://c\"\nmdoe = \"read\"\n[tasks.t]\ncmd = \"x\"\noutput = []\n",
       Kind::Standalone,
       {"Unknown key 'mdoe' in [cache] (did you mean 'mode'?)",
        "Unknown key 'output' in task 't' (did you mean 'outputs'?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse(c.text, c.kind);
    // A fatal assertion is needed before the value is used; it also ends the test, so cases after
    // a failed load do not run. The comparison below is non-fatal and lets them continue.
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->warnings, c.want);
  }
}

// An empty `tasks` table is valid, unlike an absent one, which is reported as a missing field.
TEST(TomlSchema, EmptyTasksTableLoadsWithNoTasks) {
  // `std::pair` deduces `const char*` for literals of different lengths, which gives both elements
  // the one type a braced list needs.
  for (auto [text, kind] : {std::pair{"[tasks]\n", Kind::Standalone},
                            std::pair{"[tool.vortan.tasks]\n", Kind::Pyproject}}) {
    SCOPED_TRACE(text);
    auto config = parse(text, kind);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_TRUE(config->tasks.empty());
  }
}

// "invalid type" means the wrong kind of TOML value, "invalid value" the right kind outside its
// range, such as a timeout of 0. A missing field is placed at the header of the table that lacks
// it. A bad array element is reported under the array's key but at the element's own position:
// `true` in `tags = ["ci", true]` is at column 15.
TEST(TomlSchema, ErrorsNameTheFaultTheKeyAndThePlace) {
  struct Case {
    const char* name;
    const char* text;
    Kind kind;
    const char* want;  // the whole message
  };
  // Columns count characters, not bytes: in `"é€" = { cmd = -inf }` the value is at column 16,
  // though it is the 19th byte. Floats are quoted as spelled in the file, so `5.0` is not
  // shortened to 5. Faults follow file order, so task `b` is reported before task `a`. The
  // `[vars]` case with `1_000e-1_0` has no `tasks` table either, and the bad value is what gets
  // reported.
  const Case cases[] = {
      {"missing tasks", "[vars]\nA = \"1\"\n", Kind::Standalone,
       "missing field `tasks` at line 1 column 1 in vortan.toml"},
      {"missing cmd", "[tasks.fmt]\ncmd = \"x\"\n\n[tasks.lint]\ndescription = \"d\"\n",
       Kind::Standalone,
       "missing field `cmd` for key `tasks.lint` at line 4 column 1 in vortan.toml"},
      {"empty tool.vortan", "[tool.vortan]\n", Kind::Pyproject,
       "missing field `tasks` for key `tool.vortan` at line 1 column 1 in vortan.toml"},
      {"tool.vortan a string", "[tool]\nvortan = \"x\"\n", Kind::Pyproject,
       "invalid type: string \"x\", expected struct Config for key `tool.vortan` at line 2 "
       "column 10 in vortan.toml"},
      {"task a string", "[tasks]\nlint = \"ruff\"\n", Kind::Standalone,
       "invalid type: string \"ruff\", expected struct TaskConfig for key `tasks.lint` at line 2 "
       "column 8 in vortan.toml"},
      {"tasks an array", "tasks = [1]\n", Kind::Standalone,
       "invalid type: a sequence, expected a map for key `tasks` at line 1 column 9 in "
       "vortan.toml"},
      {"cmd an integer", "[tasks.a]\ncmd = 5\n", Kind::Standalone,
       "invalid type: integer `5`, expected a string for key `tasks.a.cmd` at line 2 column 7 "
       "in vortan.toml"},
      {"env a list", "[tasks.a]\ncmd = \"x\"\nenv = [\"A=1\"]\n", Kind::Standalone,
       "invalid type: a sequence, expected a map for key `tasks.a.env` at line 3 column 7 in "
       "vortan.toml"},
      {"an env value not a string", "[tasks.a]\ncmd = \"x\"\nenv = { A = 1 }\n", Kind::Standalone,
       "invalid type: integer `1`, expected a string for key `tasks.a.env.A` at line 3 column 13 "
       "in vortan.toml"},
      {"ignore_errors a string", "[tasks.a]\ncmd = \"x\"\nignore_errors = \"yes\"\n",
       Kind::Standalone,
       "invalid type: string \"yes\", expected a boolean for key `tasks.a.ignore_errors` at "
       "line 3 column 17 in vortan.toml"},
      {"inputs a string", "[tasks.a]\ncmd = \"x\"\ninputs = \"src\"\n", Kind::Standalone,
       "invalid type: string \"src\", expected a sequence for key `tasks.a.inputs` at line 3 "
       "column 10 in vortan.toml"},
      {"tag not a string", "[tasks.a]\ncmd = \"x\"\ntags = [\"ci\", true]\n", Kind::Standalone,
       "invalid type: boolean `true`, expected a string for key `tasks.a.tags` at line 3 column "
       "15 in vortan.toml"},
      {"depends_on a map", "[tasks.a]\ncmd = \"x\"\ndepends_on = {b = 1}\n", Kind::Standalone,
       "invalid type: a map, expected a sequence for key `tasks.a.depends_on` at line 3 column "
       "14 in vortan.toml"},
      {"timeout not positive", "[tasks.a]\ncmd = \"x\"\ntimeout = 0\n", Kind::Standalone,
       "invalid value: `0`, expected a positive number of seconds for key `tasks.a.timeout` at "
       "line 3 column 11 in vortan.toml"},
      {"timeout a string", "[tasks.a]\ncmd = \"x\"\ntimeout = \"5m\"\n", Kind::Standalone,
       "invalid type: string \"5m\", expected a number of seconds for key `tasks.a.timeout` at "
       "line 3 column 11 in vortan.toml"},
      {"exit code a string", "[tasks.a]\ncmd = \"x\"\nallow_exit_codes = [\"5\"]\n",
       Kind::Standalone,
       "invalid type: string \"5\", expected i32 for key `tasks.a.allow_exit_codes` at line 3 "
       "column 21 in vortan.toml"},
      {"exit code out of range", "[tasks.a]\ncmd = \"x\"\nallow_exit_codes = [0, 3000000000]\n",
       Kind::Standalone,
       "invalid value: integer `3000000000`, expected i32 for key `tasks.a.allow_exit_codes` at "
       "line 3 column 24 in vortan.toml"},
      {"var an integer", "[tasks]\n[vars]\nPORT = 8000\n", Kind::Standalone,
       "invalid type: integer `8000`, expected a string for key `vars.PORT` at line 3 column 8 "
       "in vortan.toml"},
      {"quoted task name", "[tasks.\"a b\"]\ncmd = 1.5\n", Kind::Standalone,
       "invalid type: floating point `1.5`, expected a string for key `tasks.\"a b\".cmd` at "
       "line 2 column 7 in vortan.toml"},
      {"whole float as written", "[tasks.a]\ncmd = 5.0\n", Kind::Standalone,
       "invalid type: floating point `5.0`, expected a string for key `tasks.a.cmd` at line 2 "
       "column 7 in vortan.toml"},
      {"float with exponent and separators", "[vars]\nN = 1_000e-1_0\n", Kind::Standalone,
       "invalid type: floating point `1_000e-1_0`, expected a string for key `vars.N` at line 2 "
       "column 5 in vortan.toml"},
      {"float after wide characters", "[tasks]\n\"é€\" = { cmd = -inf }\n", Kind::Standalone,
       "invalid type: floating point `-inf`, expected a string for key `tasks.\"é€\".cmd` at "
       "line 2 column 16 in vortan.toml"},
      {"first fault in the file wins", "[tasks.b]\ncmd = 1\n[tasks.a]\ncmd = 2\n", Kind::Standalone,
       "invalid type: integer `1`, expected a string for key `tasks.b.cmd` at line 2 column 7 in "
       "vortan.toml"},
      {"no tool table", "[project]\nname = \"x\"\n", Kind::Pyproject,
       "Missing [tool.vortan] section in pyproject.toml"},
      {"tool not a table", "tool = 1\n", Kind::Pyproject,
       "Missing [tool.vortan] section in pyproject.toml"},
      {"tool without vortan", "[tool.black]\nx = 1\n", Kind::Pyproject,
       "Missing [tool.vortan] section in pyproject.toml"},
      {"invalid UTF-8", "[tasks.a]\ncmd = \"\xff\"\n", Kind::Standalone,
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse(c.text, c.kind);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.want);
  }
}

TEST(TomlSchema, SyntaxErrorsCarryTheReadersTextAndPosition) {
  struct Case {
    const char* name;
    // A view with an explicit length, because the NUL case has a zero byte inside its 7 bytes and
    // a C string would end there.
    std::string_view text;
    // Only the start is compared. Several cases stop after the line number or "column ", leaving
    // the library's wording and exact column open.
    const char* want_prefix;
  };
  const Case cases[] = {
      {"duplicate key", "[tasks.a]\ncmd = \"x\"\ncmd = \"y\"\n",
       "TOML parse error at line 3, column 7 in vortan.toml: Error while parsing key-value pair: "
       "cannot redefine existing string 'cmd'"},
      {"unterminated string", "[tasks.a]\ncmd = \"x\n", "TOML parse error at line 2, column "},
      {"bare value", "[tasks.a]\ncmd = x\n", "TOML parse error at line 2, column "},
      {"integer beyond 64 bits",
       "[tasks.a]\ncmd = \"x\"\nallow_exit_codes = [99999999999999999999]\n",
       "TOML parse error at line 3, column "},
      {"NUL byte", std::string_view("a = \"\0\"", 7), "TOML parse error at line 1"},
      // Found by fuzzing: toml++ 3.3 reaches undefined behaviour on these.
      {"U+FEFE where a document starts", "\xEF\xBB\xBE[tasks.a]\n",
       "TOML parse error at line 1, column 1 in vortan.toml: unexpected character U+FEFE outside "
       "a string or comment"},
      {"a letter beyond ASCII after a value", "[tasks.a]\ncmd = \"x\" \xC3\xA9\n",
       "TOML parse error at line 2, column 11 in vortan.toml: unexpected character U+00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message, StartsWith(c.want_prefix));
  }
}

// Strings, comments and a byte-order mark may hold any character.
TEST(TomlSchema, CharactersBeyondAsciiAreKeptInStringsAndComments) {
  // The text opens with the byte-order mark EF BB BF. The sequence EF BB BE, U+FEFE, differs only
  // in its last byte and is refused at the start of a document, but here it sits in a comment and
  // a literal string. The description ends in an escaped quote followed by the three closing ones,
  // so a scan that ignored the backslash would end the string one quote early.
  auto config = parse(
      "\xEF\xBB\xBF# caf\xC3\xA9 \xEF\xBB\xBE\n[tasks.\"t\xC3\xA9\"]\ncmd = 'echo \xEF\xBB\xBE'\n"
      "description = \"\"\"\xC2\xA1\\\"\"\"\"\n");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->tasks.at("t\xC3\xA9").cmd, "echo \xEF\xBB\xBE");
}

TEST(TomlSchema, HostileNestingIsAnErrorNotACrash) {
  const int depth = 200000;
  std::string dotted = "a";
  for (int i = 0; i < depth; ++i) {
    dotted += ".b";
  }
  // Each round adds one brace but three key levels, so 100 rounds give about 300 levels of keys
  // with only 101 braces.
  std::string inline_dotted = "x = {";
  for (int i = 0; i < 100; ++i) {
    inline_dotted += "a.b.c = {";
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"arrays", "a = " + std::string(depth, '[') + std::string(depth, ']') + "\n"},
      {"inline tables", "a = " + std::string(depth, '{')},
      {"dotted key", dotted + " = 1\n"},
      {"table header", "[" + dotted + "]\n"},
      {"array of tables header", "[[" + dotted + "]]\n"},
      {"dotted keys inside nested inline tables", inline_dotted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message, StartsWith("TOML parse error at line 1, column "));
  }
  // Ordinary depth still parses: the guard only stops the pathological.
  auto config = parse("[tasks.a]\ncmd = \"x\"\nextra = [[[[1.5, 2.5]]], {p.q.r = [{s = 1}]}]\n");
  EXPECT_TRUE(config.has_value()) << config.error().message;
}

// Random bytes, and random mixes of TOML punctuation, must give a value or an
// error; a crash or a hang fails the whole test binary.
TEST(TomlSchema, RandomInputNeverCrashes) {
  // A fixed seed gives the same texts on every run, so a failing round can be reproduced.
  std::mt19937 random(12345);
  const std::string alphabet = "[]{}=.,\"'#\n \\abc01-+:tT_";
  // Even rounds use arbitrary bytes, which mostly fail as invalid UTF-8; odd rounds use the ASCII
  // alphabet and so get past that check. The kind depends on the remainder by 3, so both sorts of
  // text meet both kinds: rounds 0 to 3 already cover the four combinations.
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::size_t length = random() % 200;
    for (std::size_t i = 0; i < length; ++i) {
      text +=
          round % 2 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    auto config = parse(text, round % 3 == 0 ? Kind::Pyproject : Kind::Standalone);
    // Either outcome is accepted, since random text may happen to be valid; an error must at least
    // carry a message.
    if (!config.has_value()) {
      EXPECT_FALSE(config.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace vortan
