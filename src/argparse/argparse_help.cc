// Help pages, usage lines and error reports drawn from a declaration.

#include "argparse/argparse.h"
#include "base/colour.h"

#include <algorithm>
#include <cstddef>

namespace vortan::argparse {

namespace {

const Style k_heading{.bold = true};
const Style k_literal{.bold = true};
const Style k_error{.colour = Colour::Red, .bold = true};

bool is_option(const Arg& arg) { return arg.kind != Arg::Kind::Positional; }

// Walks `path` down from `root`; unknown names stop the walk.
const Command* find_command(const Command& root, const std::vector<std::string>& path,
                            std::vector<Command>& storage) {
  // The result can point into `storage`, because the built-in `help` command exists nowhere in the
  // declaration. The caller must therefore keep `storage` alive for as long as it uses the
  // returned command.
  const Command* current = &root;
  // Each name adds at most one element, so this capacity is enough for the whole walk. Without it
  // a later push_back could move the elements and leave `current` dangling.
  storage.reserve(path.size());
  for (const auto& name : path) {
    const Command* next = nullptr;
    for (const auto& sub : current->subcommands) {
      if (sub.name == name) {
        next = &sub;
      }
    }
    // A declared subcommand called `help` wins over the built-in one, which is made up only when
    // the lookup found nothing. The built-in has no subcommands of its own, so the walk cannot
    // descend below it.
    if (next == nullptr && name == "help" && current->help_subcommand &&
        !current->subcommands.empty()) {
      storage.push_back(help_command());
      next = &storage.back();
    }
    // The walk ends at the deepest command that was found: {"build", "x"} yields `build` when it
    // has no subcommand `x`. The result is therefore never null.
    if (next == nullptr) {
      break;
    }
    current = next;
  }
  return current;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += items[i];
  }
  return out;
}

std::string positional_usage(const Arg& arg) {
  // Angle brackets mark a required word and square brackets an optional one, so a required TARGET
  // gives `<TARGET>` and an optional, repeatable COMMAND gives `[COMMAND]...`.
  std::string name = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
  if (arg.multiple) {
    name += "...";
  }
  return name;
}

struct Entry {
  std::string name;
  std::string help;
};

// `width` must be at least the length of the longest entry name. The padding below is an unsigned
// subtraction, which would wrap to a huge count for a longer name.
void append_section(std::string& page, std::string_view heading, const std::vector<Entry>& entries,
                    std::size_t width, bool colour) {
  if (entries.empty()) {
    return;
  }
  page += "\n" + paint(std::string(heading) + ":", k_heading, colour) + "\n";
  for (const auto& entry : entries) {
    std::string line = "  " + paint(entry.name, k_literal, colour);
    if (!entry.help.empty()) {
      // The padding is measured on the plain name, since the escape sequences added by `paint`
      // take no room on screen. With a width of 17, `-v` is followed by 17 - 2 + 2 = 17 spaces.
      line += std::string(width - entry.name.size() + 2, ' ') + entry.help;
    }
    page += line + "\n";
  }
}

std::string with_extras(const Arg& arg) {
  std::string help = arg.help;
  // The separating space is added only when there is text before it, so an argument without help
  // starts directly with its note, as in `[default: fast] [possible values: fast, slow]`.
  auto add = [&](const std::string& extra) {
    if (!help.empty()) {
      help += ' ';
    }
    help += extra;
  };
  if (arg.default_value) {
    add("[default: " + *arg.default_value + "]");
  }
  if (!arg.possible_values.empty()) {
    add(possible_values_note(arg));
  }
  return help;
}

std::string option_label(const Arg& arg) {
  // Blanks stand in for a missing short form so that the long names line up: `-q, --quick` and `
  // --mode <MODE>` both have their `--` at the fifth character.
  std::string label = arg.short_name != 0 ? std::string("-") + arg.short_name : "  ";
  if (!arg.long_name.empty()) {
    label += arg.short_name != 0 ? ", --" : "  --";
    label += arg.long_name;
  }
  if (arg.kind == Arg::Kind::Option) {
    label += " <" + arg.value_name + ">";
  }
  return label;
}

}  // namespace

std::string possible_values_note(const Arg& arg) {
  return "[possible values: " + join(arg.possible_values, ", ") + "]";
}

Command help_command() {
  Command help;
  help.name = "help";
  help.about = "Print this message or the help of the given subcommand(s)";
  // Besides keeping `help` from offering a `help` of its own, this false value, together with the
  // name, is how the completion generators recognise the built-in command.
  help.help_subcommand = false;
  Arg commands;
  commands.id = "command";
  commands.kind = Arg::Kind::Positional;
  commands.value_name = "COMMAND";
  commands.help = "Print help for the subcommand(s)";
  commands.multiple = true;
  help.args.push_back(std::move(commands));
  return help;
}

std::vector<Command> visible_subcommands(const Command& command) {
  // This is a copy of the declared commands with their whole subtrees, so callers own the result
  // and must keep it while they hold references into it. The built-in `help` goes last.
  std::vector<Command> subs = command.subcommands;
  if (command.help_subcommand && !command.subcommands.empty()) {
    subs.push_back(help_command());
  }
  return subs;
}

std::string display_name(const Arg& arg) {
  switch (arg.kind) {
    case Arg::Kind::Flag:
      return arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name;
    case Arg::Kind::Option:
      return (arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name) +
             " <" + arg.value_name + ">";
    case Arg::Kind::Positional:
      return positional_usage(arg);
  }
  // Reached only if `kind` holds a value outside the enumeration, as each enumerator returns
  // above.
  return arg.id;
}

std::string render_usage(const Command& root, const std::vector<std::string>& path) {
  std::vector<Command> storage;
  const Command& command = *find_command(root, path, storage);
  // The names are printed as given in `path`, while the arguments after them come from the command
  // the walk reached. `storage` has to stay in scope because `command` may refer to it.
  std::string usage = root.name;
  for (const auto& name : path) {
    usage += " " + name;
  }
  // Only declared, visible options count. The implied -h and -V do not, which is why a root
  // without options of its own reads `tool [COMMAND]`.
  bool has_options = std::any_of(command.args.begin(), command.args.end(),
                                 [](const Arg& arg) { return is_option(arg) && !arg.hidden; });
  if (has_options) {
    usage += " [OPTIONS]";
  }
  // The positional that follows `--` is held back and printed after the ordinary ones, wherever it
  // was declared, because that is where it must be typed. An optional one wraps the separator too,
  // as in `[-- <EXTRA>...]`.
  const Arg* last = nullptr;
  for (const auto& arg : command.args) {
    if (arg.kind != Arg::Kind::Positional || arg.hidden) {
      continue;
    }
    if (arg.last) {
      last = &arg;
      continue;
    }
    usage += " " + positional_usage(arg);
  }
  if (last != nullptr) {
    std::string tail = "-- <" + last->value_name + ">" + (last->multiple ? "..." : "");
    usage += last->required ? " " + tail : " [" + tail + "]";
  }
  if (!command.subcommands.empty()) {
    usage += " [COMMAND]";
  }
  return usage;
}

std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_form,
                        bool colour) {
  std::vector<Command> storage;
  const Command& command = *find_command(root, path, storage);
  bool has_long = !command.long_about.empty();

  std::vector<Entry> commands;
  for (const auto& sub : visible_subcommands(command)) {
    commands.push_back({sub.name, sub.about});
  }
  std::vector<Entry> arguments;
  std::vector<Entry> options;
  for (const auto& arg : command.args) {
    if (arg.hidden) {
      continue;
    }
    if (arg.kind == Arg::Kind::Positional) {
      arguments.push_back(
          {arg.last ? "[" + arg.value_name + "]..." : positional_usage(arg), with_extras(arg)});
    } else {
      options.push_back({option_label(arg), with_extras(arg)});
    }
  }
  std::string help_text = "Print help";
  if (has_long) {
    help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  // Help and version are not part of `args`, so they are added by hand after the declared options.
  // Version appears only when the command has one.
  options.push_back({"-h, --help", help_text});
  if (!command.version.empty()) {
    options.push_back({"-V, --version", "Print version"});
  }

  // One width is shared by all three sections so that their help texts form a single column down
  // the page. It also meets the precondition of `append_section`.
  std::size_t width = 0;
  for (const auto* list : {&commands, &arguments, &options}) {
    for (const auto& entry : *list) {
      width = std::max(width, entry.name.size());
    }
  }

  std::string page = (long_form && has_long ? command.long_about : command.about) + "\n";
  page += "\n" + paint("Usage:", k_heading, colour) + " " +
          paint(render_usage(root, path), k_literal, colour) + "\n";
  append_section(page, "Commands", commands, width, colour);
  append_section(page, "Arguments", arguments, width, colour);
  append_section(page, "Options", options, width, colour);
  return page;
}

std::string render_error(const Command& root, const ParseError& error, bool colour) {
  std::string report = paint("error:", k_error, colour) + " " + error.message + "\n";
  // `detail` is inserted as it is, so it must bring its own indentation and final line break, as
  // in "  <TARGET>\n". When it is empty, the blank line before the usage follows the message
  // directly.
  report += error.detail;
  report += "\n" + paint("Usage:", k_heading, colour) + " " +
            paint(render_usage(root, error.command_path), k_literal, colour) + "\n";
  report += "\nFor more information, try '" + paint("--help", k_literal, colour) + "'.\n";
  return report;
}

}  // namespace vortan::argparse
