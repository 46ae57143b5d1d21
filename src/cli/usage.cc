#include "cli/usage.h"

#include <algorithm>
#include <numeric>

#include "util/utf8.h"

namespace vortan {

namespace {

constexpr std::size_t k_suggestion_threshold = 2;
constexpr std::size_t k_guide_task_limit = 5;
constexpr std::size_t k_guide_name_width = 12;
constexpr std::size_t k_listing_name_width = 15;

// Invalid bytes decode to values above the Unicode range, one per byte, so
// they never equal a real character but still differ from each other.
constexpr char32_t k_invalid_base = 0x110000;

// Decodes the character at `text[i]`; sets `length` to the bytes it used.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  std::size_t next = i;
  char32_t code = next_code_point(text, next);
  length = next - i;
  auto byte = static_cast<unsigned char>(text[i]);
  // A single byte at or above 0x80 is never a character on its own.
  return length == 1 && byte >= 0x80 ? k_invalid_base + byte : code;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    out.push_back(decode_at(text, i, length));
    i += length;
  }
  return out;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width counts characters, so a name with accents lines up like an ASCII one.
  std::size_t chars = decode(text).size();
  if (chars < width) {
    out.append(width - chars, ' ');
  }
  return out;
}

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

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::u32string left = decode(a);
  std::u32string right = decode(b);
  std::vector<std::size_t> row(right.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      std::size_t above = row[j];
      std::size_t substitute = diagonal + (left[i - 1] == right[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[right.size()];
}

std::optional<std::string> suggest_command(std::string_view word,
                                           const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = k_suggestion_threshold + 1;
  for (const auto& candidate : candidates) {
    std::size_t distance = edit_distance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

void print_unknown_notice(Console& console, std::string_view word, std::string_view suggestion) {
  std::string text = "\n";
  text += console.paint("❓ Unknown:", Style{.colour = Colour::Yellow, .bold = true});
  text += " '" + console.paint(printable_utf8(word), Style{.colour = Colour::Red}) +
          "' is not a recognized command.\n";
  text += console.paint("💡 Suggestion:", Style{.colour = Colour::Cyan, .bold = true});
  text += " Did you mean '" +
          console.paint(suggestion, Style{.colour = Colour::Green, .bold = true}) + "'?\n\n";
  console.out(text);
}

void print_unknown_argument_notice(Console& console, std::string_view word, std::string_view what,
                                   std::string_view command) {
  std::string text = "\n";
  text += console.paint("❓ Unknown:", Style{.colour = Colour::Yellow, .bold = true});
  text += " '" + console.paint(printable_utf8(word), Style{.colour = Colour::Red}) +
          "' is not a recognized " + std::string(what) + " for '" + std::string(command) + "'.\n";
  console.out(text);
}

void print_usage_guide(Console& console, const std::optional<Config>& config) {
  std::string text =
      console.paint("\n--- Vortan Usage Guide ---", Style{.colour = Colour::Blue, .bold = true}) +
      "\n";
  text += "Usage: " + console.paint("vortan", Style{.colour = Colour::Green}) + " " +
          console.paint("[COMMAND]", Style{.colour = Colour::Cyan}) + "\n";
  if (config) {
    text += "\n" + console.paint("Detected Tasks:", Style{.bold = true}) + "\n";
    auto names = sorted_names(*config);
    std::size_t shown = std::min(names.size(), k_guide_task_limit);
    for (std::size_t i = 0; i < shown; ++i) {
      const std::string& name = *names[i];
      text += "  - " +
              console.paint(pad(name, k_guide_name_width), Style{.colour = Colour::Yellow}) + " " +
              config->tasks.at(name).description + "\n";
    }
  }
  console.out(text);
}

void list_tasks(Console& console, const Config& config) {
  std::string text;
  for (const std::string* name : sorted_names(config)) {
    text +=
        "  " + pad(*name, k_listing_name_width) + " " + config.tasks.at(*name).description + "\n";
  }
  console.out(text);
}

std::string printable_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    char32_t code = decode_at(text, i, length);
    if (code >= k_invalid_base) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace vortan
