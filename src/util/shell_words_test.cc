#include "util/shell_words.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(QuoteForShell, QuotesOnlyWordsTheShellWouldChange) {
  struct Case {
    const char* name;
    std::string word;
    std::string want;
  };
  const Case cases[] = {
      {"plain option", "-k", "-k"},
      {"setting with =", "--cov=src", "--cov=src"},
      {"path", "tests/unit_a.py", "tests/unit_a.py"},
      {"non-ASCII letters", "prüfung", "prüfung"},
      {"blank", "login and not slow", "'login and not slow'"},
      {"single quote", "it's", "'it'\\''s'"},
      {"expansion", "$HOME", "'$HOME'"},
      {"glob", "test_*.py", "'test_*.py'"},
      {"operators", "a;b|c&d", "'a;b|c&d'"},
      {"tilde", "~/x", "'~/x'"},
      {"empty word", "", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_for_shell(c.word), c.want);
  }
}

TEST(CommandProgram, ChecksProgramsAndLeavesShellSyntaxToTheShell) {
  using Kind = CommandProgram::Kind;
  struct Case {
    const char* name;
    std::string cmd;
    CommandProgram want;
  };
  const CommandProgram shell{};
  const Case cases[] = {
      {"program", "pytest -q", {Kind::Program, "pytest"}},
      {"leading blanks and Unicode space", " \u3000black .", {Kind::Program, "black"}},
      {"absolute path", "/usr/bin/env python", {Kind::Program, "/usr/bin/env"}},
      {"relative path", "./manage.py test", {Kind::RelativePath, "./manage.py"}},
      {"parent path", "../tools/x", {Kind::RelativePath, "../tools/x"}},
      {"assignments skipped", "A=1 B_2= pytest", {Kind::Program, "pytest"}},
      {"quoted assignment value", "PYTHONPATH='src' mypy", {Kind::Program, "mypy"}},
      {"only assignments", "A=1 B=2", shell},
      {"not an assignment", "1A=x prog", {Kind::Program, "1A=x"}},
      {"operator ends the word", "flake8;echo done", {Kind::Program, "flake8"}},
      {"cd", "cd src && pytest", shell},
      {"export", "export X=1; pytest", shell},
      {"set", "set -e; pytest", shell},
      {"exec", "exec gunicorn app:app", shell},
      {"dot", ". .venv/bin/activate && pytest", shell},
      {"source", "source env.sh", shell},
      {"if", "if true; then pytest; fi", shell},
      {"for", "for f in a b; do echo $f; done", shell},
      {"while", "while :; do sleep 1; done", shell},
      {"case", "case x in *) ;; esac", shell},
      {"negation", "! grep -q x y", shell},
      {"brace group", "{ pytest; }", shell},
      {"subshell", "(cd src && pytest)", shell},
      {"double bracket", "[[ -f x ]] && y", shell},
      {"bracket", "[ -f x ] && y", shell},
      {"builtins", "true", shell},
      {"echo", "echo hi", shell},
      {"test", "test -d src", shell},
      {"printf", "printf '%s' x", shell},
      {"builtin after assignment", "A=1 cd x", shell},
      {"variable", "${PYTHON:-python} -m pytest", shell},
      {"dollar word", "$PYTHON -m pytest", shell},
      {"command substitution", "`which python` x", shell},
      {"comment", "# nothing yet", shell},
      {"quoted program", "\"my tool\" x", shell},
      {"redirection first", ">out.txt pytest", shell},
      {"tilde", "~/bin/tool", shell},
      {"empty", "", shell},
      {"blanks only", "  \t\n", shell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_program(c.cmd), c.want);
  }
}

}  // namespace
}  // namespace vortan
