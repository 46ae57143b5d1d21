#include "util/shell_words.h"

#include <algorithm>
#include <iterator>

#include "util/utf8.h"

namespace vortan {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The next word of `text` from `pos`, skipping the white space before it, and
// `pos` moved past it; empty at the end. Ill-formed bytes decode as U+FFFD,
// which is not white space, so they stay part of a word.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    std::size_t at = pos;
    if (!is_unicode_space(next_code_point(text, pos))) {
      pos = at;
      break;
    }
  }
  std::size_t start = pos;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (is_unicode_space(next_code_point(text, pos))) {
      pos = at;
      break;
    }
  }
  return text.substr(start, pos - start);
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// NAME=value, which the shell takes as a variable for the command after it.
bool is_assignment(std::string_view word) {
  if (word.empty() || !is_name_start(word.front())) {
    return false;
  }
  std::size_t i = 1;
  while (i < word.size() && is_name_char(word[i])) {
    ++i;
  }
  return i < word.size() && word[i] == '=';
}

// POSIX's reserved words, special built-ins and regular built-ins, the
// utilities that shells build in as a rule (echo, printf, test, [), and the
// few words of common shells that mean the same there ([[, function, source,
// local). Sorted, for the binary search.
constexpr std::string_view k_shell_words[] = {
    "!",       ".",        ":",       "[",        "[[",       "]]",     "alias",  "bg",     "break",
    "case",    "cd",       "command", "continue", "do",       "done",   "echo",   "elif",   "else",
    "esac",    "eval",     "exec",    "exit",     "export",   "false",  "fc",     "fg",     "fi",
    "for",     "function", "getopts", "hash",     "if",       "in",     "jobs",   "kill",   "local",
    "newgrp",  "printf",   "pwd",     "read",     "readonly", "return", "select", "set",    "shift",
    "source",  "test",     "then",    "times",    "trap",     "true",   "type",   "ulimit", "umask",
    "unalias", "unset",    "until",   "wait",     "while",
};
static_assert(std::is_sorted(std::begin(k_shell_words), std::end(k_shell_words)));

bool is_shell_word(std::string_view word) {
  return std::binary_search(std::begin(k_shell_words), std::end(k_shell_words), word) ||
         word == "{" || word == "}";
}

}  // namespace

std::string quote_for_shell(std::string_view word) {
  auto is_plain = [](unsigned char c) {
    return c >= 0x80 || is_name_char(static_cast<char>(c)) ||
           std::string_view("@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain)) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

CommandProgram command_program(std::string_view cmd) {
  std::size_t pos = 0;
  std::string_view word = next_word(cmd, pos);
  while (is_assignment(word)) {
    word = next_word(cmd, pos);
  }
  if (word.empty() || std::string_view("$`({#~").find(word.front()) != std::string_view::npos) {
    return {};
  }
  word = word.substr(0, word.find_first_of(";&|<>()"));
  // Quoting, expansions and patterns make the program's name something other
  // than the word as written; only the shell can tell what it becomes.
  if (word.empty() || word.find_first_of("'\"\\$`*?") != std::string_view::npos ||
      is_shell_word(word)) {
    return {};
  }
  if (word.starts_with("./") || word.starts_with("../")) {
    return {CommandProgram::Kind::RelativePath, std::string(word)};
  }
  return {CommandProgram::Kind::Program, std::string(word)};
}

}  // namespace vortan
