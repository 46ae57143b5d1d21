#include "config/interpolate.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(Interpolate, ExpandsReferencesThenAppendsExtraArguments) {
  const VariableMap a_is_1 = {{"A", "1"}};
  struct Case {
    const char* name;
    VariableMap variables;
    std::string cmd;
    std::string want;
    // Defaulted so that rows without extra arguments can leave it out.
    std::vector<std::string> extra = {};
  };
  // A default is inserted by the first pass and seen by the second: `${B:-${A}}` becomes `${A}`
  // and then `1`. A value brought in by the second pass is final, so `${A}` holding `${C}` stays
  // `${C}`. `${B:-${C:-z}}` ends as `${C:-z}`, because the first pass does not rescan its output
  // and the plain pattern takes no name with a colon.
  const Case cases[] = {
      {"plain, known", a_is_1, "echo ${A}", "echo 1"},
      {"plain, unknown stays", a_is_1, "echo ${B}", "echo ${B}"},
      {"default used", a_is_1, "echo ${B:-x}", "echo x"},
      {"value beats default", a_is_1, "echo ${A:-x}", "echo 1"},
      {"empty default", a_is_1, "echo ${B:-}", "echo "},
      {"present but empty value beats default", {{"A", ""}}, "echo ${A:-x}", "echo "},
      {"default text expanded by the plain pass", a_is_1, "echo ${B:-${A}}", "echo 1"},
      {"plain pass output is not rescanned", {{"A", "${C}"}, {"C", "3"}}, "echo ${A}", "echo ${C}"},
      {"default pass output is scanned once",
       {{"A", "${C}"}, {"C", "3"}},
       "echo ${A:-z}",
       "echo 3"},
      {"a plain reference ends at its brace", a_is_1, "echo ${A} ${B:-x}", "echo 1 x"},
      {"a default ends at its own brace", a_is_1, "echo ${B:-1} ${C:-2}", "echo 1 2"},
      {"flask command line",
       {{"PKG", "app"}},
       "flask --app ${PKG} run --port ${PORT:-5000}",
       "flask --app app run --port 5000"},
      {"references on separate lines", a_is_1, "echo ${A}\necho ${B:-x}", "echo 1\necho x"},
      {"defaults on separate lines", a_is_1, "echo ${B:-x}\necho ${C:-y}", "echo x\necho y"},
      {"a default may span lines", a_is_1, "echo ${B:-x\ny}", "echo x\ny"},
      {"nested reference in a default", a_is_1, "${B:-a${A}b} ${C}", "a1b ${C}"},
      {"nested default is left to the shell", a_is_1, "${B:-${C:-z}}", "${C:-z}"},
      {"dollar in a default", a_is_1, "${B:-$}${C:-$x}", "$$x"},
      {"colon without dash", a_is_1, "echo ${B:default}", "echo ${B:default}"},
      {"blanks belong to the name", a_is_1, "echo ${ A }", "echo ${ A }"},
      {"other shell syntax untouched", a_is_1, "echo $A $1 $(date) ${#A} $${A}",
       "echo $A $1 $(date) ${#A} $1"},
      {"unicode names and values", {{"Ä", "ü"}}, "echo ${Ä}—", "echo ü—"},
      {"unicode default", {}, "echo ${Ö:-ö}—", "echo ö—"},
      {"values inserted literally", {{"A", "$0 \\1 &"}}, "${A}", "$0 \\1 &"},
      {"defaults inserted literally", {}, "${B:-\\1$0}", "\\1$0"},
      {"unterminated reference", a_is_1, "echo ${A", "echo ${A"},
      {"every extra word kept",
       a_is_1,
       "pytest",
       "pytest -k login --cov=src",
       {"-k", "login", "--cov=src"}},
      {"no extra arguments, no space", a_is_1, "pytest", "pytest", {}},
      {"a word with blanks stays one word",
       a_is_1,
       "pytest",
       "pytest -k 'login and not slow'",
       {"-k", "login and not slow"}},
      {"quotes inside a word", a_is_1, "echo", "echo 'it'\\''s' ''", {"it's", ""}},
      {"appended words are not expanded", a_is_1, "t ${A}", "t 1 '${A}'", {"${A}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Extra words join after both passes, which is why `${A}` among them comes out quoted and
    // unexpanded.
    EXPECT_EQ(interpolate_command(c.cmd, c.extra, c.variables), c.want);
  }
}

TEST(Interpolate, VariableMapLayersEnvironmentVarsAndCommandLine) {
  Config config;
  config.vars = {{"A", "vars"}, {"B", "vars"}};
  // A is set in two layers, B in all three and C in one, so each step of the precedence shows. The
  // two stray bytes in BAD are invalid UTF-8 and become one U+FFFD each.
  platform::Env env = {{"A", "env"}, {"B", "env"}, {"C", "env"}, {"BAD", "x\xff\xfey"}};
  auto variables = build_variable_map(config, env, {{"B", "cli"}, {"URL", "a=b"}});
  EXPECT_EQ(
      variables,
      (VariableMap{
          {"A", "vars"}, {"B", "cli"}, {"C", "env"}, {"BAD", "x\uFFFD\uFFFDy"}, {"URL", "a=b"}}));
  // BAD is present, so its repaired value wins over the default `d`.
  EXPECT_EQ(interpolate_command("${BAD:-d}", {}, variables), "x\uFFFD\uFFFDy");
}

// The remote cache's variables are in no layer of the map, so even a
// reference that only appears after the first pass stays unexpanded.
TEST(Interpolate, RemoteCacheVariablesAreInNoLayer) {
  Config config;
  config.vars = {{"VORTAN_REMOTE_CACHE", "vars"}, {"INDIRECT", "${VORTAN_REMOTE_CACHE_TOKEN}"}};
  platform::Env env = {{"VORTAN_REMOTE_CACHE_TOKEN", "s3cret"}, {"VORTAN_REMOTE_CACHEX", "x"}};
  auto variables = build_variable_map(config, env, {{"VORTAN_REMOTE_CACHE_MODE", "read-write"}});
  EXPECT_EQ(variables, (VariableMap{{"INDIRECT", "${VORTAN_REMOTE_CACHE_TOKEN}"}}));
  EXPECT_EQ(interpolate_command("echo ${INDIRECT:-x}", {}, variables),
            "echo ${VORTAN_REMOTE_CACHE_TOKEN}");
}

TEST(Interpolate, RefusesReferencesToTheRemoteCacheVariables) {
  struct Case {
    const char* name;
    std::string cmd;
    std::map<std::string, std::string> env;
    const char* want;  // the start of the error, or "" for none
  };
  const Case cases[] = {
      {"plain reference in cmd",
       "curl -H \"x: ${VORTAN_REMOTE_CACHE_TOKEN}\" h",
       {},
       "Task 't' refers to ${VORTAN_REMOTE_CACHE_TOKEN} in its cmd:"},
      {"defaulted reference",
       "echo ${VORTAN_REMOTE_CACHE:-none}",
       {},
       "Task 't' refers to ${VORTAN_REMOTE_CACHE} in its cmd:"},
      {"inside another default",
       "echo ${X:-${VORTAN_REMOTE_CACHE_MODE}}",
       {},
       "Task 't' refers to ${VORTAN_REMOTE_CACHE_MODE} in its cmd:"},
      {"in the task's env",
       "deploy",
       {{"AUTH", "${VORTAN_REMOTE_CACHE_TOKEN}"}},
       "Task 't' refers to ${VORTAN_REMOTE_CACHE_TOKEN} in its env.AUTH:"},
      {"the shell's own expansion is left to the shell", "echo $VORTAN_REMOTE_CACHE", {}, ""},
      {"a look-alike name", "echo ${MY_VORTAN_REMOTE_CACHE}", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    TaskConfig task;
    task.cmd = c.cmd;
    task.env = c.env;
    config.tasks = {{"t", task}};
    Status status = refuse_remote_references(config);
    if (*c.want == '\0') {
      EXPECT_TRUE(status.has_value()) << status.error().message;
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error().message.starts_with(c.want)) << status.error().message;
    }
  }
}

}  // namespace
}  // namespace vortan
