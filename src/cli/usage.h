#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "config/config.h"

namespace vortan {

// The candidate closest to `word` within an edit distance of 2; on a tie the
// earlier candidate. None when every candidate is 3 or more edits away.
std::optional<std::string> suggest_command(std::string_view word,
                                           const std::vector<std::string>& candidates);

// "❓ Unknown: '<word>' is not a recognized command." and the suggestion line.
void print_unknown_notice(Console& console, std::string_view word, std::string_view suggestion);

// For a word that is no command but names a task: "❓ Unknown: '<task>' is
// not a recognized command." and "💡 Did you mean 'vortan run <task>'?".
void print_run_suggestion(Console& console, std::string_view task);

// "💡 Suggestion: Did you mean '<name>'?" and a line break.
std::string suggestion_line(const Console& console, std::string_view name);

// "❓ Unknown: '<word>' is not a recognized <what> for '<command>'.", for a
// word the parser rejected after a valid subcommand name (`what` is "option"
// or "argument").
void print_unknown_argument_notice(Console& console, std::string_view word, std::string_view what,
                                   std::string_view command);

// The guide shown to a lost user: the usage line and, with a configuration,
// the first five tasks in byte-wise order.
void print_usage_guide(Console& console, const std::optional<Config>& config);

// Every task, sorted byte-wise, with its description in one column (15
// characters for the names, or wider so that the longest name has two
// spaces after it); no colour.
void list_tasks(Console& console, const Config& config);

// Every task as a JSON document, sorted byte-wise: its name, description,
// command as written (not expanded: nothing of the environment is shown),
// hint, dependencies, inputs, outputs, the names of its `input_env`
// variables, tags, directory and its `ignore_errors`, `share` and timeout.
std::string tasks_json(const Config& config);

// Every task name, sorted byte-wise, one a line, nothing else: for programs
// such as completion scripts.
void list_task_names(Console& console, const Config& config);

}  // namespace vortan
