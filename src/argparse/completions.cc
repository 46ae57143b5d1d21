/*
 * Turns a command declaration into the text of a completion script for bash, zsh or fish.
 * `generate_completions` picks one generator, which walks the root and the subcommands directly
 * below it and builds the script in one string. Shared helpers decide which words to offer, when a
 * command has all its words, and which command line supplies values; the quoting helpers fit text
 * to each shell. Nothing is run here: a `values_from` command line is written into the script and
 * runs when the user asks for completions.
 */
#include "argparse/completions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vortan::argparse {

namespace {

// A shell identifier derived from the program name ("my-tool" → "my_tool").
std::string identifier(std::string_view program) {
  std::string out;
  for (char c : program) {
    // The ranges are spelled out so that the result does not depend on the locale. A leading digit
    // does no harm, since the callers put an underscore in front.
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out;
}

// `text` inside single quotes for bash and zsh.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes in these shells, so the quote is closed, an
      // escaped quote is added and a new one is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `text` inside single quotes for fish, where \ and ' are escaped.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') {
      // Unlike bash and zsh, fish accepts a backslash escape within single quotes: it's becomes
      // 'it\'s'.
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

// Escapes the characters that _arguments and _describe treat specially in
// descriptions.
std::string zsh_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == '[' || c == ']' || c == '\\') {
      // This handles only the second layer of parsing, done by the completion functions; the
      // result still has to pass through `sh_quote` for the shell itself. An unescaped colon would
      // end the description early.
      out += '\\';
    }
    out += c;
  }
  return out;
}

// The shells split the joined text into words again, so a word must not contain spaces if it is to
// be offered whole.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) {
      out += ' ';
    }
    out += word;
  }
  return out;
}

std::vector<std::string> option_words(const Command& command) {
  std::vector<std::string> words;
  for (const auto& arg : command.args) {
    if (arg.kind == Arg::Kind::Positional || arg.hidden) {
      continue;
    }
    if (arg.short_name != 0) {
      words.push_back(std::string("-") + arg.short_name);
    }
    if (!arg.long_name.empty()) {
      words.push_back("--" + arg.long_name);
    }
  }
  // Parsing offers help on its own, without an entry in `args`, so it has to be added here for it
  // to be completed.
  words.emplace_back("-h");
  words.emplace_back("--help");
  if (!command.version.empty()) {
    words.emplace_back("-V");
    words.emplace_back("--version");
  }
  return words;
}

std::vector<std::string> names_of(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const auto& command : commands) {
    names.push_back(command.name);
  }
  return names;
}

// Words offered for the positionals of `command`: their allowed values, or for
// the built-in `help` the names of the sibling commands.
std::vector<std::string> positional_words(const Command& command,
                                          const std::vector<std::string>& siblings) {
  // The name alone is not enough: a declared command called `help` keeps `help_subcommand` true by
  // default and is then treated like the others. The false value is set by `help_command()`.
  if (command.name == "help" && !command.help_subcommand) {
    return siblings;
  }
  std::vector<std::string> words;
  for (const auto& arg : command.args) {
    if (arg.kind == Arg::Kind::Positional) {
      words.insert(words.end(), arg.possible_values.begin(), arg.possible_values.end());
    }
  }
  return words;
}

// How many positional words `command` takes when that number is fixed (each
// positional takes one word and no option takes a value), so that once they
// are given nothing is left to offer; nullopt otherwise.
std::optional<std::size_t> closed_positional_count(const Command& command) {
  std::size_t count = 0;
  for (const auto& arg : command.args) {
    // An option with a value rules out a fixed number because the bash script counts words that do
    // not start with a dash, and the value in `-o f` would count as a positional.
    if (arg.kind == Arg::Kind::Option ||
        (arg.kind == Arg::Kind::Positional && (arg.multiple || arg.last))) {
      return std::nullopt;
    }
    count += arg.kind == Arg::Kind::Positional ? 1 : 0;
  }
  // A command without positionals must not report 0. The test `given >= 0` in the bash script
  // would hold at once and its flags would never be offered.
  if (count == 0 || (command.name == "help" && !command.help_subcommand)) {
    return std::nullopt;
  }
  return count;
}

// The command line whose output completes the positionals of `command`, or
// empty when their values are fixed.
std::string values_command(const Command& command) {
  // The first suitable positional in declaration order decides, and the others are not consulted.
  // Words after `--` are left out because they belong to another command line.
  for (const auto& arg : command.args) {
    if (arg.kind == Arg::Kind::Positional && !arg.last && !arg.values_from.empty()) {
      return arg.values_from;
    }
  }
  return {};
}

// The zsh function that offers the output lines of `values_from`.
std::string zsh_values_function(std::string_view fn, const Arg& arg) {
  // Built from the argument's id and not from its command: `_tool` and `task` give
  // `_tool_task_values`. Subcommands that use the same id therefore share one function.
  return std::string(fn) + "_" + identifier(arg.id) + "_values";
}

std::string bash_script(const Command& root, std::string_view program) {
  std::string fn = "_" + identifier(program);
  auto subs = argparse::visible_subcommands(root);
  auto sub_names = names_of(subs);
  std::vector<std::string> top = option_words(root);
  top.insert(top.end(), sub_names.begin(), sub_names.end());

  std::string s;
  s += fn + "() {\n";
  s += "    local cur prev cmd i\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"\"\n";
  s += "    if (( COMP_CWORD > 0 )); then\n";
  s += "        prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    fi\n";
  s += "    cmd=\"\"\n";
  // The break leaves `i` on the subcommand's position, and the loops written further down start
  // from i + 1. For `tool build t`, `i` stops at 1 and the scan goes on with `t`. The word under
  // the cursor is excluded.
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        case \"${COMP_WORDS[i]}\" in\n";
  // The lambda is called on the spot and yields the case pattern, such as `build|help`.
  s += "            " + [&] {
    std::string alternatives;
    for (const auto& name : sub_names) {
      alternatives += (alternatives.empty() ? "" : "|") + name;
    }
    return alternatives;
  }() + ")\n";
  s += "                cmd=\"${COMP_WORDS[i]}\"\n";
  s += "                break\n";
  s += "                ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"${cmd}\" in\n";
  s += "        \"\")\n";
  s += "            COMPREPLY=( $(compgen -W " + sh_quote(join_words(top)) + " -- \"${cur}\") )\n";
  s += "            ;;\n";
  for (const auto& sub : subs) {
    s += "        " + sub.name + ")\n";
    bool has_last = false;
    // The pointers refer to arguments inside `subs`, which is not changed while they are in use.
    std::vector<const Arg*> valued;
    for (const auto& arg : sub.args) {
      has_last = has_last || (arg.kind == Arg::Kind::Positional && arg.last);
      if (arg.kind == Arg::Kind::Option) {
        valued.push_back(&arg);
      }
    }
    // A count exists only when there is no option with a value and no positional after `--`. So
    // this block never appears together with the two that follow, and `i` is moved forward by one
    // loop at most.
    if (auto count = closed_positional_count(sub)) {
      s += "            # Once its words are given there is nothing more to offer, not even\n";
      s += "            # file names.\n";
      s += "            local given=0\n";
      s += "            for (( i = i + 1; i < COMP_CWORD; i++ )); do\n";
      s += "                [[ \"${COMP_WORDS[i]}\" == -* ]] || given=$(( given + 1 ))\n";
      s += "            done\n";
      s += "            if (( given >= " + std::to_string(*count) + " )); then\n";
      // An empty COMPREPLY normally falls back to file names, because of how the function is
      // registered at the end of the script. Turning the fallback off for this call makes the
      // completion really empty.
      s += "                compopt +o default +o bashdefault 2>/dev/null\n";
      s += "                return 0\n";
      s += "            fi\n";
    }
    if (has_last) {
      s += "            # Words after `--` go to the command verbatim: offer file names.\n";
      // This scan has to come before the option handling. Otherwise a `-o` after the separator
      // would be completed as an option of this command. Returning with COMPREPLY empty is what
      // makes bash offer file names.
      s += "            for (( i = i + 1; i < COMP_CWORD; i++ )); do\n";
      s += "                if [[ \"${COMP_WORDS[i]}\" == \"--\" ]]; then\n";
      s += "                    return 0\n";
      s += "                fi\n";
      s += "            done\n";
    }
    if (!valued.empty()) {
      // When the word before the cursor is an option awaiting its value, only values make sense,
      // so each branch returns before the general list is built. An option without fixed values
      // leaves COMPREPLY empty and gets file names.
      s += "            case \"${prev}\" in\n";
      for (const Arg* arg : valued) {
        // Both spellings share one branch, as in `-o|--out)`, and an option with just one of them
        // gets no stray bar.
        std::string pattern;
        if (arg->short_name != 0) {
          pattern += std::string("-") + arg->short_name;
        }
        if (!arg->long_name.empty()) {
          pattern += (pattern.empty() ? "--" : "|--") + arg->long_name;
        }
        s += "                " + pattern + ")\n";
        if (!arg->possible_values.empty()) {
          s += "                    COMPREPLY=( $(compgen -W " +
               sh_quote(join_words(arg->possible_values)) + " -- \"${cur}\") )\n";
        }
        s += "                    return 0\n";
        s += "                    ;;\n";
      }
      s += "            esac\n";
    }
    std::vector<std::string> words = option_words(sub);
    // The declared subcommands are passed, not `subs`, so `help` is not offered as an argument to
    // itself.
    auto values = positional_words(sub, names_of(root.subcommands));
    words.insert(words.end(), values.begin(), values.end());
    s += "            COMPREPLY=( $(compgen -W " + sh_quote(join_words(words)) +
         " -- \"${cur}\") )\n";
    if (std::string values = values_command(sub); !values.empty()) {
      // Asked at completion time, from the directory the user is in; one
      // value a line. Errors (no project) leave nothing to offer.
      s += "            if [[ \"${cur}\" != -* ]]; then\n";
      // With only the line break as separator, values containing spaces stay whole. It must be set
      // after the word lists above, which are split at spaces, and `local` keeps the change out of
      // the user's shell.
      s += "                local IFS=$'\\n'\n";
      // The results are added to the options already collected. `command` skips shell functions
      // and aliases of the same name, and an error message would otherwise land in the middle of
      // the user's prompt.
      s += "                COMPREPLY+=( $(compgen -W \"$(command " + values +
           " 2>/dev/null)\" -- \"${cur}\") )\n";
      s += "            fi\n";
    }
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    return 0\n";
  s += "}\n\n";
  // Both fallbacks apply only when the function leaves COMPREPLY empty. The branches that return
  // early without words rely on them for file names.
  s += "complete -F " + fn + " -o bashdefault -o default " + std::string(program) + "\n";
  return s;
}

// The _arguments lines of `command`'s options and positionals.
std::vector<std::string> zsh_arg_lines(const Command& command, const std::string& fn,
                                       const std::string& commands_fn) {
  std::vector<std::string> arg_lines;
  for (const auto& arg : command.args) {
    if (arg.hidden) {
      continue;
    }
    std::string help = zsh_escape(arg.help);
    if (arg.kind == Arg::Kind::Positional) {
      if (arg.last) {
        continue;  // words after `--` are the task's own; _arguments leaves them alone
      }
      // The choice goes from specific to general: fixed values, then a command that lists values,
      // then the command names for the built-in `help`, and otherwise the default completion.
      std::string action = "_default";
      if (!arg.possible_values.empty()) {
        action = "(" + join_words(arg.possible_values) + ")";
      } else if (!arg.values_from.empty()) {
        action = zsh_values_function(fn, arg);
      } else if (command.name == "help" && !command.help_subcommand) {
        action = commands_fn;
      }
      std::string message = arg.value_name + (help.empty() ? "" : " -- " + help);
      // `*:` takes all remaining words, `:` one required word and `::` one optional word. A
      // required TARGET becomes ':TARGET -- What to build:_default'.
      std::string prefix = arg.multiple ? "*:" : (arg.required ? ":" : "::");
      if (closed_positional_count(command)) {
        // Once given, no option is offered after it: the command is complete.
        prefix = "(-)" + prefix;
      }
      arg_lines.push_back(sh_quote(prefix + message + ":" + action));
      continue;
    }
    std::string repeat = arg.multiple ? "*" : "";
    std::vector<std::string> forms;
    if (arg.short_name != 0) {
      forms.push_back(std::string("-") + arg.short_name);
    }
    if (!arg.long_name.empty()) {
      forms.push_back("--" + arg.long_name);
    }
    // Every spelling gets its own line, and the list in parentheses withdraws both once either is
    // used: '(-o --out)-o+[Where to write]:FILE:_default'. A repeatable argument drops the list
    // and takes a star instead, as in '*-v[Talk more]'.
    std::string exclusion = arg.multiple ? "" : "(" + join_words(forms) + ")";
    for (const auto& form : forms) {
      std::string arg_line = exclusion + repeat + form;
      if (arg.kind == Arg::Kind::Option) {
        // -w4 / -w 4 and --workers=4 / --workers 4.
        arg_line += form.starts_with("--") ? "=" : "+";
        std::string action =
            arg.possible_values.empty() ? "_default" : "(" + join_words(arg.possible_values) + ")";
        arg_line += "[" + help + "]:" + arg.value_name + ":" + action;
      } else {
        arg_line += "[" + help + "]";
      }
      arg_lines.push_back(sh_quote(arg_line));
    }
  }
  std::string help_text =
      command.long_about.empty() ? "Print help" : "Print help (see more with '--help')";
  // The `(- *)` prefix removes all other options and positionals once help is given, since nothing
  // useful can follow it.
  arg_lines.push_back(sh_quote("(- *)-h[" + zsh_escape(help_text) + "]"));
  arg_lines.push_back(sh_quote("(- *)--help[" + zsh_escape(help_text) + "]"));
  if (!command.version.empty()) {
    arg_lines.push_back(sh_quote("(- *)-V[Print version]"));
    arg_lines.push_back(sh_quote("(- *)--version[Print version]"));
  }
  return arg_lines;
}

std::string zsh_arguments(const std::vector<std::string>& arg_lines, std::string_view indent,
                          std::string_view flags) {
  std::string s = std::string(indent) + "_arguments " + std::string(flags);
  for (const auto& arg_line : arg_lines) {
    // The continuation backslash is written before each line rather than after it, so the last one
    // ends cleanly and callers can append ` && ret=0`.
    s += " \\\n" + std::string(indent) + "    " + arg_line;
  }
  return s;
}

std::string zsh_script(const Command& root, std::string_view program) {
  std::string fn = "_" + identifier(program);
  std::string commands_fn = fn + "_commands";
  auto subs = argparse::visible_subcommands(root);

  std::string s = "#compdef " + std::string(program) + "\n\n";
  s += fn + "() {\n";
  // `ret` starts at 1 and is cleared only by an `_arguments` call that succeeds, so zsh learns
  // when nothing matched. The local `curcontext` is needed because both `-C` and the code below
  // change it.
  s += "    local curcontext=\"$curcontext\" state line ret=1\n";
  s += "    typeset -A opt_args\n\n";
  auto top = zsh_arg_lines(root, fn, commands_fn);
  top.push_back(sh_quote("1: :" + commands_fn));
  // The first word is completed as a command name, and everything after it enters the `args`
  // state. The double colon narrows `words` to the non-option arguments, which is why `$words[1]`
  // below is the subcommand and not the program.
  top.push_back(sh_quote("*:: :->args"));
  s += zsh_arguments(top, "    ", "-C -s -S") + " && ret=0\n\n";
  s += "    case $state in\n";
  s += "        (args)\n";
  s += "            curcontext=\"${curcontext%:*:*}:" + std::string(program) +
       "-command-$words[1]:\"\n";
  s += "            case $words[1] in\n";
  for (const auto& sub : subs) {
    s += "                (" + sub.name + ")\n";
    // Here `-C` is left out because no state is used at this level. `-s` allows clusters such as
    // `-vq`, and `-S` stops offering options after `--`.
    s += zsh_arguments(zsh_arg_lines(sub, fn, commands_fn), "                    ", "-s -S") +
         " && ret=0\n";
    s += "                    ;;\n";
  }
  s += "            esac\n";
  s += "            ;;\n";
  s += "    esac\n";
  s += "    return ret\n";
  s += "}\n\n";
  // The function is defined only if none of that name exists yet, so a user's own version stays in
  // force.
  s += "(( $+functions[" + commands_fn + "] )) ||\n";
  s += commands_fn + "() {\n";
  s += "    local commands; commands=(\n";
  for (const auto& sub : subs) {
    // Name and description are escaped separately and then joined with a bare colon, the one that
    // separates them, as in 'build:Build things'.
    s += "        " + sh_quote(zsh_escape(sub.name) + ":" + zsh_escape(sub.about)) + "\n";
  }
  s += "    )\n";
  s += "    _describe -t commands '" + std::string(program) + " commands' commands \"$@\"\n";
  s += "}\n\n";
  // Values asked for at completion time, one a line; errors leave nothing.
  std::vector<std::string> defined;
  for (const auto& sub : subs) {
    for (const auto& arg : sub.args) {
      if (arg.kind != Arg::Kind::Positional || arg.values_from.empty()) {
        continue;
      }
      std::string values_fn = zsh_values_function(fn, arg);
      // Arguments with the same id map to the same function name, so it is written once, with the
      // `values_from` of the first one found.
      if (std::find(defined.begin(), defined.end(), values_fn) != defined.end()) {
        continue;
      }
      defined.push_back(values_fn);
      s += "(( $+functions[" + values_fn + "] )) ||\n";
      s += values_fn + "() {\n";
      s += "    local -a values\n";
      // The `(f)` flag splits the output at line breaks only, so a value with spaces remains one
      // entry.
      s += "    values=(${(f)\"$(command " + arg.values_from + " 2>/dev/null)\"})\n";
      s += "    compadd -a values\n";
      s += "}\n\n";
    }
  }
  // Loaded from fpath the file is the function's body; sourced, it registers itself.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + std::string(program) + "\n";
  s += "fi\n";
  return s;
}

std::string fish_script(const Command& root, std::string_view program) {
  auto subs = argparse::visible_subcommands(root);
  auto sub_names = join_words(names_of(subs));
  std::string base = "complete -c " + std::string(program);
  std::string s;
  // The lambda appends to `s` directly, with one line per argument that covers both spellings.
  // `condition` is fish code that decides when the line applies, so the root and the subcommands
  // can share this code.
  auto add_options = [&](const Command& command, const std::string& condition) {
    for (const auto& arg : command.args) {
      if (arg.kind == Arg::Kind::Positional || arg.hidden) {
        continue;
      }
      std::string line = base + " -n " + fish_quote(condition);
      if (arg.short_name != 0) {
        line += std::string(" -s ") + arg.short_name;
      }
      if (!arg.long_name.empty()) {
        line += " -l " + arg.long_name;
      }
      if (arg.kind == Arg::Kind::Option) {
        // `-r` says that a value must follow. Fish then offers file names by default, so `-f` is
        // added where the values are fixed.
        line += " -r";
        if (!arg.possible_values.empty()) {
          line += " -f -a " + fish_quote(join_words(arg.possible_values));
        }
      }
      if (!arg.help.empty()) {
        line += " -d " + fish_quote(arg.help);
      }
      s += line + "\n";
    }
    std::string help_text =
        command.long_about.empty() ? "Print help" : "Print help (see more with '--help')";
    s += base + " -n " + fish_quote(condition) + " -s h -l help -d " + fish_quote(help_text) + "\n";
    if (!command.version.empty()) {
      s += base + " -n " + fish_quote(condition) + " -s V -l version -d 'Print version'\n";
    }
  };

  // Root options and command names apply only until one of these names has been typed, including
  // `help`, since `sub_names` comes from the visible commands.
  std::string top_condition = "not __fish_seen_subcommand_from " + sub_names;
  add_options(root, top_condition);
  for (const auto& sub : subs) {
    s += base + " -n " + fish_quote(top_condition) + " -f -a " + fish_quote(sub.name) + " -d " +
         fish_quote(sub.about) + "\n";
  }
  for (const auto& sub : subs) {
    std::string condition = "__fish_seen_subcommand_from " + sub.name;
    // A command with a fixed number of words gets two changes: a rule that stops file names once
    // they are given, and a stricter condition that switches off its other rules at that point.
    if (auto count = closed_positional_count(sub)) {
      // The words before the cursor: the program, the subcommand and its own.
      std::string given = "test (count (commandline -opc)) -ge " + std::to_string(2 + *count);
      // The 2 stands for the program and the subcommand. With one positional the limit is 3,
      // reached by `tool x a` followed by a space. This line must use `condition` before the next
      // one adds the opposite test to it.
      s += base + " -n " + fish_quote(condition + "; and " + given) + " -f\n";
      condition += "; and not " + given;
    }
    add_options(sub, condition);
    auto values = positional_words(sub, names_of(root.subcommands));
    if (!values.empty()) {
      s +=
          base + " -n " + fish_quote(condition) + " -f -a " + fish_quote(join_words(values)) + "\n";
    }
    // Quoting keeps the parentheses from being run while the script loads. Fish evaluates the text
    // after `-a` when completing and treats each output line as one candidate.
    if (std::string command = values_command(sub); !command.empty()) {
      // Asked at completion time, one value a line; errors leave nothing.
      s += base + " -n " + fish_quote(condition) + " -f -a " +
           fish_quote("(command " + command + " 2>/dev/null)") + "\n";
    }
  }
  return s;
}

}  // namespace

std::string generate_completions(const Command& root, std::string_view program, Shell shell) {
  switch (shell) {
    case Shell::Bash:
      return bash_script(root, program);
    case Shell::Zsh:
      return zsh_script(root, program);
    case Shell::Fish:
      return fish_script(root, program);
  }
  // Reached only if `shell` matches none of the cases above; the caller then gets an empty script.
  return {};
}

}  // namespace vortan::argparse
