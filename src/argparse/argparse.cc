/*
 * Turns a list of words into matches for a tree of commands, or into an error that ends the parse.
 * One LevelParser handles one command level: it reads words from left to right, records flags and
 * values by argument id, and on meeting a subcommand's name hands the remaining words to a new
 * parser for that level. The inner result is attached to the outer one, and each level then checks
 * its required arguments and fills in defaults. Help and version output use the same error path,
 * so they stop parsing at once. Matches offers lookups over the result.
 */
#include "argparse/argparse.h"

#include <algorithm>
#include <cstddef>

#include "util/utf8.h"

namespace vortan::argparse {

namespace {

bool is_option(const Arg& arg) { return arg.kind != Arg::Kind::Positional; }

// The parse state of one command level.
class LevelParser {
 public:
  // Keeps references to both commands and to args, and pointers into command.args, so these must
  // outlive the parser and stay unchanged. Positionals are filled in the order declared; one
  // marked last is held apart to receive words after "--".
  LevelParser(const Command& root, const Command& command, std::vector<std::string> path,
              const std::vector<std::string>& args, bool colour)
      : root_(root), command_(command), path_(std::move(path)), args_(args), colour_(colour) {
    for (const auto& arg : command_.args) {
      if (arg.kind != Arg::Kind::Positional) {
        continue;
      }
      if (arg.last) {
        last_ = &arg;
      } else {
        positionals_.push_back(&arg);
      }
    }
  }

  // Starts at index, which is 0 for the root and the word after the name for a subcommand. The
  // order of the tests matters: "--" is recognised before long options, and a lone "-" fails the
  // length test for short options and so counts as a positional.
  ParseOutcome run(std::size_t index) {
    bool after_separator = false;
    for (; index < args_.size(); ++index) {
      const std::string& word = args_[index];
      if (after_separator) {
        if (auto failure = take_positional(word, true)) {
          return *failure;
        }
        continue;
      }
      if (word == "--") {
        after_separator = true;
        continue;
      }
      if (word.size() > 2 && word.starts_with("--")) {
        if (auto failure = take_long(word, index)) {
          return *failure;
        }
        continue;
      }
      if (word.size() > 1 && word[0] == '-') {
        if (auto failure = take_short_cluster(word, index)) {
          return *failure;
        }
        continue;
      }
      // A subcommand's name is looked for only while no positional has been taken. The inner
      // parser consumes the rest of the words, so its result is returned directly instead of
      // continuing the loop.
      if (!command_.subcommands.empty() && positional_index_ == 0 && positionals_empty()) {
        return enter_subcommand(word, index);
      }
      if (auto failure = take_positional(word, false)) {
        return *failure;
      }
    }
    return finish();
  }

 private:
  // Whether no positional word has been taken at this level. Options given
  // before a subcommand's name (`vortan -C dir run`) do not prevent it.
  bool positionals_empty() const {
    // positional_index_ alone cannot tell, because a positional that accepts several words leaves
    // it at 0 after taking one.
    for (const Arg* arg : positionals_) {
      if (matches_.values.contains(arg->id)) {
        return false;
      }
    }
    return true;
  }

  // path_ goes into the error so that the caller knows which command level it arose at; token is
  // the offending word, or empty when no single word is to blame.
  ParseError error(ErrorKind kind, std::string message, std::string token = {}) const {
    return ParseError{kind, std::move(message), {}, path_, std::move(token)};
  }

  // Returned as an error so that callers stop as they do for a failure; later words and missing
  // required arguments are then not examined.
  ParseError help_page(bool long_form) const {
    return error(ErrorKind::DisplayHelp, render_help(root_, path_, long_form, colour_));
  }

  const Arg* find_long(std::string_view name) const {
    for (const auto& arg : command_.args) {
      // The test for an empty long name matters for a word like "--=x", whose name part is empty
      // and would otherwise match an option that has only a short form.
      if (is_option(arg) && !arg.long_name.empty() && arg.long_name == name) {
        return &arg;
      }
    }
    return nullptr;
  }

  const Arg* find_short(char name) const {
    for (const auto& arg : command_.args) {
      if (is_option(arg) && arg.short_name != 0 && arg.short_name == name) {
        return &arg;
      }
    }
    return nullptr;
  }

  // index is passed by reference because an option may consume the following word. Only the first
  // "=" splits, so "--set=a=b" has the name "set" and the value "a=b".
  std::optional<ParseError> take_long(const std::string& word, std::size_t& index) {
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> inline_value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      // Copied before body is cut down to the name. "--name=" yields an empty value, which still
      // counts as a value given, unlike "--name".
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    // Tested ahead of the declared options, so an argument of that name cannot replace it. The
    // version word is built in only for a command that has a version; otherwise it is looked up
    // like any other option.
    if (body == "help") {
      return help_page(true);
    }
    if (body == "version" && !command_.version.empty()) {
      return error(ErrorKind::DisplayVersion, root_.name + " " + command_.version + "\n");
    }
    const Arg* arg = find_long(body);
    if (arg == nullptr) {
      return error(ErrorKind::UnknownArgument, "unexpected argument '" + word + "' found", word);
    }
    if (arg->kind == Arg::Kind::Flag) {
      if (inline_value) {
        return error(ErrorKind::UnexpectedValue, "unexpected value '" + *inline_value + "' for '" +
                                                     display_name(*arg) +
                                                     "' found; no more were expected");
      }
      return take_flag(*arg);
    }
    if (inline_value) {
      return take_value(*arg, *inline_value);
    }
    // An option with a bare value does not look at the next word, so any other value has to be
    // attached with "=".
    if (arg->value_if_bare) {
      return take_value(*arg, *arg->value_if_bare);
    }
    return take_next_value(*arg, index);
  }

  std::optional<ParseError> take_short_cluster(const std::string& word, std::size_t& index) {
    // Letters are read until one takes a value. If q is a flag and w takes a value, "-qw4" sets q
    // and gives w the value "4".
    for (std::size_t j = 1; j < word.size(); ++j) {
      char name = word[j];
      if (name == 'h') {
        return help_page(false);
      }
      if (name == 'V' && !command_.version.empty()) {
        return error(ErrorKind::DisplayVersion, root_.name + " " + command_.version + "\n");
      }
      const Arg* arg = find_short(name);
      if (arg == nullptr) {
        // Name the single unknown letter when it sits inside a cluster of known ones.
        std::string token = j == 1 ? word : "-" + word.substr(j, 1);
        return error(ErrorKind::UnknownArgument, "unexpected argument '" + token + "' found",
                     token);
      }
      if (arg->kind == Arg::Kind::Flag) {
        if (auto failure = take_flag(*arg)) {
          return failure;
        }
        continue;
      }
      // The rest of the word is the value (-w4, -w=4); otherwise the next word.
      std::string rest = word.substr(j + 1);
      // One "=" is removed, so "-w=" supplies an empty value instead of taking the next word.
      if (rest.starts_with("=")) {
        rest.erase(0, 1);
        return take_value(*arg, rest);
      }
      if (!rest.empty()) {
        return take_value(*arg, rest);
      }
      return take_next_value(*arg, index);
    }
    // Reached only when each letter in the cluster was a flag.
    return std::nullopt;
  }

  std::optional<ParseError> take_flag(const Arg& arg) {
    // The lookup creates a count of 0 on first use. A flag that may repeat is counted, so "-vvv"
    // gives 3; any other is rejected the second time.
    int& count = matches_.flags[arg.id];
    if (count > 0 && !arg.multiple) {
      return conflict(arg);
    }
    ++count;
    return std::nullopt;
  }

  ParseError conflict(const Arg& arg) const {
    return error(ErrorKind::ArgumentConflict,
                 "the argument '" + display_name(arg) + "' cannot be used multiple times");
  }

  std::optional<ParseError> take_next_value(const Arg& arg, std::size_t& index) {
    // A following word that looks like an option is not taken as the value.
    if (index + 1 >= args_.size() || (args_[index + 1].size() > 1 && args_[index + 1][0] == '-')) {
      return error(ErrorKind::MissingValue,
                   "a value is required for '" + display_name(arg) + "' but none was supplied");
    }
    // Moves the caller's position on to the value, so the loop in run does not read it again as a
    // word of its own.
    ++index;
    return take_value(arg, args_[index]);
  }

  std::optional<ParseError> check_value(const Arg& arg, const std::string& value) const {
    // Encoding is checked first, so the messages below only quote values that are valid UTF-8.
    if (!is_valid_utf8(value)) {
      return error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
    }
    if (!arg.possible_values.empty() &&
        std::find(arg.possible_values.begin(), arg.possible_values.end(), value) ==
            arg.possible_values.end()) {
      ParseError failure = error(ErrorKind::InvalidValue,
                                 "invalid value '" + value + "' for '" + display_name(arg) + "'");
      failure.detail = "  " + possible_values_note(arg) + "\n";
      return failure;
    }
    // The validator returns a reason when it refuses a value and nothing when it accepts it.
    if (arg.validator) {
      if (auto reason = arg.validator(value)) {
        return error(ErrorKind::InvalidValue,
                     "invalid value '" + value + "' for '" + display_name(arg) + "': " + *reason);
      }
    }
    return std::nullopt;
  }

  std::optional<ParseError> take_value(const Arg& arg, const std::string& value) {
    auto& values = matches_.values[arg.id];
    // Repetition is tested before the value itself, so a second use of a single option is reported
    // as a conflict even if its value is also invalid.
    if (!values.empty() && !arg.multiple) {
      return conflict(arg);
    }
    if (auto failure = check_value(arg, value)) {
      return failure;
    }
    values.push_back(value);
    return std::nullopt;
  }

  std::optional<ParseError> take_positional(const std::string& word, bool after_separator) {
    // Words after "--" go to the argument marked last, as many as there are. Without such an
    // argument they carry on filling the ordinary positionals, only without being read as options.
    if (after_separator && last_ != nullptr) {
      if (auto failure = check_value(*last_, word)) {
        return failure;
      }
      matches_.values[last_->id].push_back(word);
      return std::nullopt;
    }
    if (positional_index_ >= positionals_.size()) {
      return error(ErrorKind::UnknownArgument, "unexpected argument '" + word + "' found", word);
    }
    const Arg& arg = *positionals_[positional_index_];
    if (auto failure = check_value(arg, word)) {
      return failure;
    }
    matches_.values[arg.id].push_back(word);
    // A positional that accepts several words keeps its place and takes the remaining ones, so a
    // positional declared after it would get none.
    if (!arg.multiple) {
      ++positional_index_;
    }
    return std::nullopt;
  }

  ParseOutcome enter_subcommand(const std::string& word, std::size_t index) {
    for (const auto& sub : command_.subcommands) {
      if (sub.name == word) {
        auto path = path_;
        path.push_back(word);
        // The new parser starts just past the name and reads to the end of args. Its errors are
        // returned first, before this level's own missing arguments are looked for.
        ParseOutcome inner = LevelParser(root_, sub, path, args_, colour_).run(index + 1);
        if (auto* failure = std::get_if<ParseError>(&inner)) {
          return std::move(*failure);
        }
        matches_.subcommand = word;
        matches_.sub = std::make_shared<Matches>(std::move(std::get<Matches>(inner)));
        // The outer level still needs its required arguments checked and its defaults filled in.
        return finish();
      }
    }
    // Comes after the search, so a declared subcommand called "help" takes precedence over the
    // built-in one.
    if (word == "help" && command_.help_subcommand) {
      return show_help_for(index + 1);
    }
    return error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + word + "'", word);
  }

  // `help [COMMAND]...`: the long help page of the named command.
  ParseError show_help_for(std::size_t index) const {
    // Follows the named subcommands one level at a time, starting from this command. With no words
    // after "help" the page is that of the current command.
    std::vector<std::string> target = path_;
    const Command* current = &command_;
    for (; index < args_.size(); ++index) {
      const std::string& word = args_[index];
      if (word == "-h" || word == "--help") {
        // Asked of `help` itself: its own page, as for any other command.
        auto help_path = path_;
        help_path.emplace_back("help");
        return ParseError{ErrorKind::DisplayHelp,
                          render_help(root_, help_path, word == "--help", colour_),
                          {},
                          path_,
                          {}};
      }
      const Command* next = nullptr;
      for (const auto& sub : current->subcommands) {
        if (sub.name == word) {
          next = &sub;
        }
      }
      if (next == nullptr && word == "help" && current->help_subcommand &&
          !current->subcommands.empty()) {
        target.push_back(word);
        break;  // `help help` shows the help subcommand's own page
      }
      // The error carries the path of help itself, since that is the command which received the
      // word; a leading dash makes it an unknown argument, not an unknown subcommand.
      if (next == nullptr) {
        auto help_path = path_;
        help_path.emplace_back("help");
        return ParseError{
            word.starts_with("-") ? ErrorKind::UnknownArgument : ErrorKind::InvalidSubcommand,
            "unrecognized subcommand '" + word + "'",
            {},
            help_path,
            word};
      }
      target.push_back(word);
      current = next;
    }
    return ParseError{
        ErrorKind::DisplayHelp, render_help(root_, target, true, colour_), {}, path_, {}};
  }

  ParseOutcome finish() {
    std::vector<std::string> missing;
    for (const auto& arg : command_.args) {
      // Runs before defaults are applied, so a required argument must be given even if it declares
      // a default. Missing arguments are collected and reported together, not one per run.
      if (arg.required && matches_.values[arg.id].empty() && matches_.flags[arg.id] == 0) {
        missing.push_back(arg.kind == Arg::Kind::Positional ? "<" + arg.value_name + ">"
                                                            : display_name(arg));
      }
    }
    if (!missing.empty()) {
      ParseError failure = error(ErrorKind::MissingRequiredArgument,
                                 "the following required arguments were not provided:");
      for (const auto& name : missing) {
        failure.detail += "  " + name + "\n";
      }
      return failure;
    }
    for (const auto& arg : command_.args) {
      auto& values = matches_.values[arg.id];
      if (values.empty() && arg.default_value) {
        // Defaults do not pass through check_value, so the declared text has to be acceptable as
        // it stands. Once stored, a default looks the same as a value the user typed.
        values.push_back(*arg.default_value);
      }
    }
    // Drop the empty entries that lookups above created.
    std::erase_if(matches_.values, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(matches_.flags, [](const auto& entry) { return entry.second == 0; });
    // Moves the result out, so finish can run only once per parser and must be its last step.
    return std::move(matches_);
  }

  const Command& root_;
  const Command& command_;
  // Names of the subcommands entered so far; empty at the root.
  std::vector<std::string> path_;
  const std::vector<std::string>& args_;
  bool colour_;
  std::vector<const Arg*> positionals_;
  const Arg* last_ = nullptr;
  // Index in positionals_ of the one that takes the next word; equal to its size once all are
  // filled.
  std::size_t positional_index_ = 0;
  Matches matches_;
};

}  // namespace

bool Matches::flag(const std::string& id) const {
  // Uses find because operator[] would insert an entry and is not available on a const map.
  auto it = flags.find(id);
  return it != flags.end() && it->second > 0;
}

std::optional<std::string> Matches::one(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) {
    return std::nullopt;
  }
  // For an argument given several times this is the first value; use all to get the rest.
  return it->second.front();
}

std::vector<std::string> Matches::all(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

ParseOutcome parse(const Command& root, const std::vector<std::string>& args, bool colour) {
  // The root is also the first command level, with an empty path. Reading starts at the first
  // element, so args must not include the program name, which would be parsed as an ordinary word.
  return LevelParser(root, root, {}, args, colour).run(0);
}

}  // namespace vortan::argparse
