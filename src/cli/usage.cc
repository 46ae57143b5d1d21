/*
 * Builds the text that helps a user find a command or task: notices for mistyped words, the usage
 * guide, and task listings as plain lines, bare names or JSON. The printing functions gather their
 * whole text in one string and hand it to the console in a single call. Tasks are walked through
 * sorted_names, so the guide, the listings and the JSON agree on order. Names and descriptions
 * meant for reading pass through display first, then padding where columns matter, then colour,
 * while the JSON takes the raw values.
 */
#include "cli/usage.h"

#include <algorithm>

#include "util/display_text.h"
#include "util/edit_distance.h"
#include "util/json.h"
#include "util/utf8.h"

namespace vortan {

namespace {

constexpr std::size_t k_suggestion_threshold = 2;
constexpr std::size_t k_guide_task_limit = 5;
constexpr std::size_t k_guide_name_width = 12;
constexpr std::size_t k_listing_name_width = 15;

// Fills up with spaces on the right and never cuts: "lint" at width 12 gains 8 spaces, while a
// name of 20 characters comes back unchanged.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width counts characters, so a name with accents lines up like an ASCII one.
  std::size_t chars = count_characters(text);
  // The subtraction is unsigned, so without this test a text longer than the width would wrap
  // round to a huge count.
  if (chars < width) {
    out.append(width - chars, ' ');
  }
  return out;
}

// The pointers refer to the keys inside config.tasks, so they hold only while `config` lives and
// its tasks stay unchanged.
std::vector<const std::string*> sorted_names(const Config& config) {
  std::vector<const std::string*> names;
  for (const auto& entry : config.tasks) {
    names.push_back(&entry.first);
  }
  // Byte-wise: capitals before lower case.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string* a, const std::string* b) { return *a < *b; });
  return names;
}

}  // namespace

std::optional<std::string> suggest_command(std::string_view word,
                                           const std::vector<std::string>& candidates) {
  return closest_match(word, candidates, k_suggestion_threshold);
}

void print_unknown_notice(Console& console, std::string_view word, std::string_view suggestion) {
  std::string text = "\n";
  text += console.paint("❓ Unknown:", Style{.colour = Colour::Yellow, .bold = true});
  // display runs before paint, so it sees the user's word alone and not the escape codes added for
  // colour.
  text += " '" + console.paint(display(word), Style{.colour = Colour::Red}) +
          "' is not a recognized command.\n";
  // suggestion_line already ends its line, so the extra break leaves a blank line before whatever
  // is printed next.
  text += suggestion_line(console, suggestion) + "\n";
  console.out(text);
}

void print_run_suggestion(Console& console, std::string_view task) {
  std::string text = "\n";
  text += console.paint("❓ Unknown:", Style{.colour = Colour::Yellow, .bold = true});
  text += " '" + console.paint(display(task), Style{.colour = Colour::Red}) +
          "' is not a recognized command.\n";
  text +=
      "💡 Did you mean '" +
      console.paint("vortan run " + display(task), Style{.colour = Colour::Green, .bold = true}) +
      "'?\n";
  console.out(text);
}

std::string suggestion_line(const Console& console, std::string_view name) {
  return console.paint("💡 Suggestion:", Style{.colour = Colour::Cyan, .bold = true}) +
         " Did you mean '" +
         console.paint(display(name), Style{.colour = Colour::Green, .bold = true}) + "'?\n";
}

void print_unknown_argument_notice(Console& console, std::string_view word, std::string_view what,
                                   std::string_view command) {
  std::string text = "\n";
  text += console.paint("❓ Unknown:", Style{.colour = Colour::Yellow, .bold = true});
  text += " '" + console.paint(display(word), Style{.colour = Colour::Red}) +
          "' is not a recognized " + std::string(what) + " for '" + std::string(command) + "'.\n";
  console.out(text);
}

void print_usage_guide(Console& console, const std::optional<Config>& config) {
  // The first line break sits inside the painted text, so on a colour console the escape code
  // comes before it; the tests compare these exact bytes.
  std::string text =
      console.paint("\n--- Vortan Usage Guide ---", Style{.colour = Colour::Blue, .bold = true}) +
      "\n";
  text += "Usage: " + console.paint("vortan", Style{.colour = Colour::Green}) + " " +
          console.paint("[COMMAND]", Style{.colour = Colour::Cyan}) + "\n";
  // A configuration without tasks still gets the heading, with nothing under it; only a missing
  // configuration leaves the section out.
  if (config) {
    text += "\n" + console.paint("Detected Tasks:", Style{.bold = true}) + "\n";
    auto names = sorted_names(*config);
    std::size_t shown = std::min(names.size(), k_guide_task_limit);
    for (std::size_t i = 0; i < shown; ++i) {
      const std::string& name = *names[i];
      // Padding comes before paint because escape codes would otherwise count as characters.
      // "Build" gets 7 spaces plus the separator; a name over 12 characters pushes its own
      // description to the right.
      text +=
          "  - " +
          console.paint(pad(display(name), k_guide_name_width), Style{.colour = Colour::Yellow}) +
          " " + display(config->tasks.at(name).description) + "\n";
    }
  }
  console.out(text);
}

void list_tasks(Console& console, const Config& config) {
  // The descriptions line up in one column, at least two spaces after the
  // longest name, so that no name runs into its description.
  std::size_t width = k_listing_name_width;
  for (const std::string* name : sorted_names(config)) {
    // Measured on the displayed text, since that is what gets padded. The added 1 and the
    // separator below make the two spaces: a name of 16 characters gives width 17, while names of
    // up to 14 leave it at 15.
    width = std::max(width, count_characters(display(*name)) + 1);
  }
  std::string text;
  for (const std::string* name : sorted_names(config)) {
    text += "  " + pad(display(*name), width) + " " + display(config.tasks.at(*name).description) +
            "\n";
  }
  console.out(text);
}

std::string tasks_json(const Config& config) {
  JsonWriter json;
  // An empty list is written as an empty array, not as null or a missing key.
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    json.key(key).begin_array();
    for (const std::string& item : items) {
      json.string(item);
    }
    json.end_array();
  };
  json.begin_object().key("tasks").begin_array();
  for (const std::string* name : sorted_names(config)) {
    const TaskConfig& task = config.tasks.at(*name);
    json.begin_object()
        .key("name")
        .string(*name)
        .key("description")
        .string(task.description)
        .key("cmd")
        .string(task.cmd)
        .key("hint")
        .optional_string(task.hint);
    list("depends_on", task.depends_on);
    // As written: "auto" first where the task asked for it.
    std::vector<std::string> inputs = task.inputs;
    // The flag is held apart from the list, so "auto" is put back into a copy and the
    // configuration stays as it was.
    if (task.auto_inputs) {
      inputs.insert(inputs.begin(), "auto");
    }
    list("inputs", inputs);
    list("outputs", task.outputs);
    list("input_env", task.input_env);
    list("tags", task.tags);
    json.key("cwd")
        .optional_string(task.cwd.empty() ? std::nullopt : std::optional<std::string>(task.cwd))
        .key("ignore_errors")
        .boolean(task.ignore_errors)
        .key("share")
        .boolean(task.share)
        .key("timeout_ms");
    // The key timeout_ms is already written, so each branch must write exactly one value to keep
    // the document well formed.
    if (task.timeout) {
      json.integer(task.timeout->count());
    } else {
      json.null();
    }
    json.end_object();
  }
  json.end_array().end_object();
  return json.text();
}

// Without tasks the output is empty, with no message in its place that a script could take for a
// name.
void list_task_names(Console& console, const Config& config) {
  std::string text;
  for (const std::string* name : sorted_names(config)) {
    text += display(*name) + "\n";
  }
  console.out(text);
}

}  // namespace vortan
