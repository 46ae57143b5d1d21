#pragma once

#include <string>
#include <string_view>

namespace vortan {

// `word` as `sh` would read it back as exactly that one word: unchanged when
// it holds only characters the shell gives no meaning to (letters, digits,
// any non-ASCII byte and "_@%+=:,./-"), otherwise in single quotes, each
// quote inside written as '\''. The empty word becomes ''.
std::string quote_for_shell(std::string_view word);

// What the pre-flight check can say about the program a command line starts.
struct CommandProgram {
  enum class Kind {
    // The shell decides: a reserved word, a builtin, an expansion, a
    // subshell, a comment, quoting, or no word at all. Nothing to check.
    Shell,
    // A path starting with "./" or "../": it must exist.
    RelativePath,
    // A program looked up along PATH (or a path holding "/" elsewhere, taken
    // as it is).
    Program,
  };
  Kind kind = Kind::Shell;
  std::string word;  // the program's word; empty for `Shell`
  bool operator==(const CommandProgram&) const = default;
};

// The program `cmd` starts: its first word after any leading NAME=value
// assignments, words being separated by runs of Unicode white space and the
// word ending before a shell operator character (";&|<>()"). A POSIX reserved
// word or builtin ("cd", "export", "if", "[", "echo", ...), a word beginning
// with "$", "`", "(", "{", "#" or "~", one holding quotes, a backslash or "$",
// and an empty command are left to the shell.
CommandProgram command_program(std::string_view cmd);

}  // namespace vortan
