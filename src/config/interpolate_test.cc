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
    std::vector<std::string> extra = {};
  };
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
      {"default name group swallows a plain reference", a_is_1, "echo ${A} ${B:-x}", "echo x"},
      {"greedy default runs to the last brace", a_is_1, "echo ${B:-1} ${C:-2}", "echo 1} ${C:-2"},
      {"name group crosses a line feed", a_is_1, "echo ${A}\necho ${B:-x}", "echo x"},
      {"default group stops at a line feed", a_is_1, "echo ${B:-x}\necho ${C:-y}",
       "echo x\necho y"},
      {"colon without dash", a_is_1, "echo ${B:default}", "echo ${B:default}"},
      {"blanks belong to the name", a_is_1, "echo ${ A }", "echo ${ A }"},
      {"other shell syntax untouched", a_is_1, "echo $A $1 $(date) ${#A} $${A}",
       "echo $A $1 $(date) ${#A} $1"},
      {"unicode names and values", {{"Ä", "ü"}}, "echo ${Ä}—", "echo ü—"},
      {"unicode default", {}, "echo ${Ö:-ö}—", "echo ö—"},
      {"values inserted literally", {{"A", "$0 \\1 &"}}, "${A}", "$0 \\1 &"},
      {"defaults inserted literally", {}, "${B:-\\1$0}", "\\1$0"},
      {"unterminated reference", a_is_1, "echo ${A", "echo ${A"},
      {"extra words kept, settings dropped",
       a_is_1,
       "pytest",
       "pytest -k login",
       {"-k", "login", "--cov=src"}},
      {"no extra arguments, no space", a_is_1, "pytest", "pytest", {}},
      {"only settings, no space", a_is_1, "pytest", "pytest", {"a=b", "--x="}},
      {"a blank in an argument is not quoted", a_is_1, "pytest", "pytest x y", {"x y"}},
      {"appended words are not expanded", a_is_1, "t ${A}", "t 1 ${A}", {"${A}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interpolate_command(c.cmd, c.extra, c.variables), c.want);
  }
}

TEST(Interpolate, VariableMapLayersEnvironmentVarsAndCommandLine) {
  Config config;
  config.vars = {{"A", "vars"}, {"B", "vars"}};
  platform::Env env = {{"A", "env"}, {"B", "env"}, {"C", "env"}, {"BAD", "x\xff\xfey"}};
  auto variables = build_variable_map(config, env, {{"B", "cli"}, {"URL", "a=b"}});
  EXPECT_EQ(
      variables,
      (VariableMap{
          {"A", "vars"}, {"B", "cli"}, {"C", "env"}, {"BAD", "x\uFFFD\uFFFDy"}, {"URL", "a=b"}}));
  EXPECT_EQ(interpolate_command("${BAD:-d}", {}, variables), "x\uFFFD\uFFFDy");
}

}  // namespace
}  // namespace vortan
