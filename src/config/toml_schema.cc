#include "config/toml_schema.h"

#include "util/edit_distance.h"
#include "util/utf8.h"

#include <fmt/format.h>
// toml++'s internal debug assertions fire on some malformed documents that
// its parser then reports as errors, which is all we rely on; builds without
// NDEBUG (the sanitizer builds) must not abort on them.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vortan {

namespace {

// toml++ builds nested tables and arrays recursively and frees them
// recursively, so a document like `a.b.b.b...` with a few hundred thousand
// parts overflows the stack. The library caps nested values but not dotted
// keys, so every document is first measured with a cheap scan. No real
// configuration comes near this depth.
constexpr int k_max_nesting = 256;

// A key this close to a known one is taken for a misspelling of it.
constexpr std::size_t k_max_suggestion_distance = 2;

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

std::string position_text(Position at, std::string_view label) {
  std::string text = fmt::format("TOML parse error at line {}, column {}", at.line, at.column);
  if (!label.empty()) {
    text += fmt::format(" in {}", label);
  }
  return text;
}

// The code point of the UTF-8 sequence at the start of `text` (valid UTF-8).
char32_t code_point_at(std::string_view text) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return lead;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length && k < text.size(); ++k) {
    value = (value << 6) | (byte(k) & 0x3F);
  }
  return value;
}

// Two checks the parser needs before it sees a document, in one scan that
// skips strings and comments and never fails on malformed input otherwise:
// - the nesting depth the parser will build, bounded from above by the open
//   arrays and tables plus the parts of the dotted key (or float) at hand;
// - no character beyond ASCII outside strings and comments (a leading
//   byte-order mark aside). The format allows none there, and toml++ 3.3
//   reaches undefined behaviour on most of them while it looks for
//   whitespace, so they are reported here with their position instead.
// Returns the error for the first such place.
Status check_before_parse(std::string_view text, std::string_view label) {
  struct Level {
    int base;
    int dots;
  };
  std::vector<Level> stack;
  int base = 0;
  int dots = 0;
  Position at;
  std::size_t i = 0;
  auto advance = [&] {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++at.column;
    }
    ++i;
  };
  auto starts_with = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
  auto too_deep = [&]() -> Status {
    return make_error(position_text(at, label) +
                      fmt::format(": nesting deeper than {} levels", k_max_nesting));
  };
  if (starts_with("\xEF\xBB\xBF")) {
    i = 3;  // a byte-order mark, which the parser skips
  }
  while (i < text.size()) {
    char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') {
        advance();
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      bool basic = c == '"';
      std::string_view triple = basic ? "\"\"\"" : "'''";
      bool multi = starts_with(triple);
      for (std::size_t k = 0; k < (multi ? 3U : 1U); ++k) {
        advance();
      }
      while (i < text.size()) {
        if (basic && text[i] == '\\') {
          advance();
          if (i < text.size()) {
            advance();
          }
          continue;
        }
        if (multi ? starts_with(triple) : text[i] == c) {
          for (std::size_t k = 0; k < (multi ? 3U : 1U); ++k) {
            advance();
          }
          break;
        }
        if (!multi && text[i] == '\n') {
          break;  // unterminated: the parser reports it
        }
        advance();
      }
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        stack.push_back({base, dots});
        base += dots + 1;
        dots = 0;
        if (base > k_max_nesting) {
          return too_deep();
        }
        break;
      case ']':
      case '}':
        if (!stack.empty()) {
          base = stack.back().base;
          dots = stack.back().dots;
          stack.pop_back();
        }
        break;
      case '.':
        ++dots;
        if (base + dots > k_max_nesting) {
          return too_deep();
        }
        break;
      case ',':
        dots = 0;
        break;
      case '\n':
        if (stack.empty()) {
          dots = 0;
        }
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) {
          return make_error(position_text(at, label) +
                            fmt::format(": unexpected character U+{:04X} outside a string or "
                                        "comment",
                                        static_cast<std::uint32_t>(code_point_at(text.substr(i)))));
        }
        break;
    }
    advance();
  }
  return ok();
}

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A string as a quoted literal for messages: quotes, backslashes and control
// characters escaped.
std::string display_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string join_key(std::string_view parent, std::string_view key) {
  std::string part = is_bare_key(key) ? std::string(key) : display_quoted(key);
  return parent.empty() ? part : std::string(parent) + "." + part;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The float at `where` in `text` as it is written there ("5.0", "1e3",
// "+inf"): toml++ keeps only the value, which would print 5.0 as "5".
// Columns count characters. Empty when the position does not lead to one.
std::string float_as_written(std::string_view text, const toml::source_position& where) {
  std::size_t pos = 0;
  for (toml::source_index line = 1; line < where.line; ++line) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) {
      return {};
    }
    ++pos;
  }
  for (toml::source_index column = 1; column < where.column && pos < text.size(); ++column) {
    next_code_point(text, pos);
  }
  std::size_t end = text.find_first_not_of("0123456789_.eE+-infa", pos);
  return std::string(text.substr(pos, end == std::string_view::npos ? end : end - pos));
}

// How a value found in `text` (the document) is named in a type error.
std::string describe(const toml::node& node, std::string_view text) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + display_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: {
      std::string written = float_as_written(text, node.source().begin);
      if (written.empty()) {
        written = fmt::format("{}", node.as_floating_point()->get());
      }
      return "floating point `" + written + "`";
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
      return "date `" + streamed(node.as_date()->get()) + "`";
    case toml::node_type::time:
      return "time `" + streamed(node.as_time()->get()) + "`";
    case toml::node_type::date_time:
      return "date-time `" + streamed(node.as_date_time()->get()) + "`";
    case toml::node_type::array:
      return "a sequence";
    case toml::node_type::table:
      return "a map";
    default:
      return "a value";
  }
}

class Converter;

// Task keys as other tools spell them, and the key that means the same here.
// These are too far from ours for the edit distance to find them.
constexpr std::pair<std::string_view, std::string_view> k_task_key_spellings[] = {
    {"deps", "depends_on"},   {"depends", "depends_on"},         {"sources", "inputs"},
    {"generates", "outputs"}, {"desc", "description"},           {"help", "description"},
    {"dir", "cwd"},           {"ignore_error", "ignore_errors"}, {"ignore_fail", "ignore_errors"},
};

std::optional<std::string> task_key_for(std::string_view key) {
  for (const auto& [spelling, meant] : k_task_key_spellings) {
    if (key == spelling) {
      return std::string(meant);
    }
  }
  return std::nullopt;
}

// One task key: its name in the file and how its value is read into the
// record. The table below is the one list of task keys: the parser, the
// unknown-key check and `task_key_names` all read it.
struct TaskKey {
  std::string_view name;
  Status (*set)(Converter& reader, const toml::node& value, const std::string& path,
                TaskConfig& task);
};

const TaskKey* find_task_key(std::string_view name);

// Turns a parsed document into the records, reporting the first fault with
// the key it belongs to and where it is in the file.
class Converter {
 public:
  Converter(std::string_view text, std::string_view label) : text_(text), label_(label) {}

  Result<Config> config(const toml::node& node, const std::string& path) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      return invalid_type(node, "struct Config", path);
    }
    Config config;
    bool has_tasks = false;
    for (const auto& [key, value] : in_file_order(*table)) {
      if (key == "tasks") {
        has_tasks = true;
        const toml::table* tasks = value->as_table();
        if (tasks == nullptr) {
          return invalid_type(*value, "a map", join_key(path, key));
        }
        std::string tasks_path = join_key(path, key);
        for (const auto& [name, task_node] : in_file_order(*tasks)) {
          TRY_ASSIGN(TaskConfig task, this->task(*task_node, join_key(tasks_path, name), name));
          config.tasks.insert_or_assign(std::string(name), std::move(task));
        }
      } else if (key == "cache") {
        TRY_ASSIGN(config.cache, cache(*value, join_key(path, key)));
      } else if (key != "vars") {
        unknown_key(key, top_level_key_names(), "");
      } else {
        const toml::table* vars = value->as_table();
        if (vars == nullptr) {
          return invalid_type(*value, "a map", join_key(path, key));
        }
        std::string vars_path = join_key(path, key);
        for (const auto& [name, var_node] : in_file_order(*vars)) {
          TRY_ASSIGN(std::string text, string(*var_node, join_key(vars_path, name)));
          config.vars.insert_or_assign(std::string(name), std::move(text));
        }
      }
    }
    if (!has_tasks) {
      return missing_field("tasks", *table, path);
    }
    config.warnings = std::move(warnings_);
    return config;
  }

  Result<CacheConfig> cache_section(const toml::node& node) { return cache(node, "cache"); }

 private:
  Result<CacheConfig> cache(const toml::node& node, const std::string& path) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      return invalid_type(node, "a map", path);
    }
    CacheConfig cache;
    for (const auto& [key, value] : in_file_order(*table)) {
      std::string key_path = join_key(path, key);
      if (key == "remote") {
        TRY_ASSIGN(cache.remote, string(*value, key_path));
      } else if (key == "mode") {
        TRY_ASSIGN(cache.mode, string(*value, key_path));
      } else if (key == "python_env") {
        TRY_ASSIGN(cache.python_env, boolean(*value, key_path));
      } else if (key == "trusted_keys") {
        TRY_ASSIGN(cache.trusted_keys, strings(*value, key_path));
      } else {
        unknown_key(key, cache_key_names(), "", "[cache]");
      }
    }
    return cache;
  }

 private:
  using Entry = std::pair<std::string_view, const toml::node*>;

  // The entries of `table` in the order they are written, so that of several
  // faults the first in the file is the one reported.
  static std::vector<Entry> in_file_order(const toml::table& table) {
    std::vector<std::pair<toml::source_position, Entry>> entries;
    for (const auto& [key, value] : table) {
      entries.push_back({value.source().begin, {key.str(), &value}});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
    });
    std::vector<Entry> out;
    out.reserve(entries.size());
    for (auto& [position, entry] : entries) {
      out.push_back(entry);
    }
    return out;
  }

  // Notes a key outside the schema, naming the closest known key when it
  // looks like a slip of the keyboard.
  void unknown_key(std::string_view key, const std::vector<std::string>& known,
                   std::string_view task, std::string_view table = {}) {
    std::string text = "Unknown key '" + std::string(key) + "'";
    if (!task.empty()) {
      text += " in task '" + std::string(task) + "'";
    }
    if (!table.empty()) {
      text += " in " + std::string(table);
    }
    std::optional<std::string> closest;
    if (!task.empty()) {
      closest = task_key_for(key);
    }
    if (!closest) {
      closest = closest_match(key, known, k_max_suggestion_distance);
    }
    if (closest) {
      text += " (did you mean '" + *closest + "'?)";
    }
    warnings_.push_back(std::move(text));
  }

  Result<TaskConfig> task(const toml::node& node, const std::string& path, std::string_view name) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      return invalid_type(node, "struct TaskConfig", path);
    }
    TaskConfig task;
    bool has_cmd = false;
    for (const auto& [key, value] : in_file_order(*table)) {
      std::string key_path = join_key(path, key);
      const TaskKey* known = find_task_key(key);
      if (known == nullptr) {
        unknown_key(key, task_key_names(), name);
        continue;
      }
      has_cmd = has_cmd || known->name == "cmd";
      TRY(known->set(*this, *value, key_path, task));
    }
    if (!has_cmd) {
      return missing_field("cmd", *table, path);
    }
    return task;
  }

  // The value readers, used by the task key table.
 public:
  Result<std::string> string(const toml::node& node, const std::string& path) {
    const auto* text = node.as_string();
    if (text == nullptr) {
      return invalid_type(node, "a string", path);
    }
    return text->get();
  }

  Result<std::vector<std::string>> strings(const toml::node& node, const std::string& path) {
    const toml::array* array = node.as_array();
    if (array == nullptr) {
      return invalid_type(node, "a sequence", path);
    }
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const toml::node& element : *array) {
      TRY_ASSIGN(std::string text, string(element, path));
      out.push_back(std::move(text));
    }
    return out;
  }

  Result<std::map<std::string, std::string>> string_table(const toml::node& node,
                                                          const std::string& path) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      return invalid_type(node, "a map", path);
    }
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : in_file_order(*table)) {
      TRY_ASSIGN(std::string text, string(*value, join_key(path, key)));
      out.insert_or_assign(std::string(key), std::move(text));
    }
    return out;
  }

  Result<bool> boolean(const toml::node& node, const std::string& path) {
    const auto* flag = node.as_boolean();
    if (flag == nullptr) {
      return invalid_type(node, "a boolean", path);
    }
    return flag->get();
  }

  // A positive number of seconds, whole or not (at most about 30 years).
  Result<std::chrono::milliseconds> seconds(const toml::node& node, const std::string& path) {
    double value = 0;
    if (const auto* integer = node.as_integer()) {
      value = static_cast<double>(integer->get());
    } else if (const auto* floating = node.as_floating_point()) {
      value = floating->get();
    } else {
      return invalid_type(node, "a number of seconds", path);
    }
    if (!(value >= 0.001 && value <= 1e9)) {
      return make_error(
          fmt::format("invalid value: `{}`, expected a positive number of seconds", value) +
          where(node.source(), path));
    }
    return std::chrono::milliseconds(std::llround(value * 1000));
  }

  Result<std::vector<std::int32_t>> exit_codes(const toml::node& node, const std::string& path) {
    const toml::array* array = node.as_array();
    if (array == nullptr) {
      return invalid_type(node, "a sequence", path);
    }
    std::vector<std::int32_t> out;
    out.reserve(array->size());
    for (const toml::node& element : *array) {
      const auto* integer = element.as_integer();
      if (integer == nullptr) {
        return invalid_type(element, "i32", path);
      }
      std::int64_t value = integer->get();
      if (value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max()) {
        return make_error(fmt::format("invalid value: integer `{}`, expected i32", value) +
                          where(element.source(), path));
      }
      out.push_back(static_cast<std::int32_t>(value));
    }
    return out;
  }

 private:
  Error invalid_type(const toml::node& node, std::string_view expected, const std::string& path) {
    return make_error(
        fmt::format("invalid type: {}, expected {}", describe(node, text_), expected) +
        where(node.source(), path));
  }

  Error missing_field(std::string_view field, const toml::table& table, const std::string& path) {
    return make_error(fmt::format("missing field `{}`", field) + where(table.source(), path));
  }

  // " for key `k` at line L column C in <label>", leaving out what is unknown.
  std::string where(const toml::source_region& region, const std::string& path) const {
    std::string text;
    if (!path.empty()) {
      text += fmt::format(" for key `{}`", path);
    }
    if (region.begin.line > 0) {
      text += fmt::format(" at line {} column {}", region.begin.line, region.begin.column);
    }
    if (!label_.empty()) {
      text += fmt::format(" in {}", label_);
    }
    return text;
  }

  std::string_view text_;
  std::string_view label_;
  std::vector<std::string> warnings_;
};

// Reads one key of a task into `Field` of the record with `Read`.
template <auto Field, auto Read>
Status set_field(Converter& reader, const toml::node& value, const std::string& path,
                 TaskConfig& task) {
  TRY_ASSIGN(task.*Field, (reader.*Read)(value, path));
  return ok();
}

// `inputs`, where the entry "auto" asks for the files the command is seen to
// read rather than naming a path.
Status set_inputs(Converter& reader, const toml::node& value, const std::string& path,
                  TaskConfig& task) {
  TRY_ASSIGN(std::vector<std::string> inputs, reader.strings(value, path));
  task.auto_inputs = std::erase(inputs, std::string("auto")) > 0;
  task.inputs = std::move(inputs);
  return ok();
}

// Every task key, in the order the documentation lists them.
constexpr TaskKey k_task_keys[] = {
    {"cmd", set_field<&TaskConfig::cmd, &Converter::string>},
    {"description", set_field<&TaskConfig::description, &Converter::string>},
    {"hint", set_field<&TaskConfig::hint, &Converter::string>},
    {"inputs", set_inputs},
    {"outputs", set_field<&TaskConfig::outputs, &Converter::strings>},
    {"input_env", set_field<&TaskConfig::input_env, &Converter::strings>},
    {"tags", set_field<&TaskConfig::tags, &Converter::strings>},
    {"allow_exit_codes", set_field<&TaskConfig::allow_exit_codes, &Converter::exit_codes>},
    {"depends_on", set_field<&TaskConfig::depends_on, &Converter::strings>},
    {"ignore_errors", set_field<&TaskConfig::ignore_errors, &Converter::boolean>},
    {"share", set_field<&TaskConfig::share, &Converter::boolean>},
    {"env", set_field<&TaskConfig::env, &Converter::string_table>},
    {"cwd", set_field<&TaskConfig::cwd, &Converter::string>},
    {"timeout", set_field<&TaskConfig::timeout, &Converter::seconds>},
    {"interactive", set_field<&TaskConfig::interactive, &Converter::boolean>},
    {"python_env", set_field<&TaskConfig::python_env, &Converter::boolean>},
    {"daemon", set_field<&TaskConfig::daemon, &Converter::boolean>},
    {"audit_ignore", set_field<&TaskConfig::audit_ignore, &Converter::strings>},
};

const TaskKey* find_task_key(std::string_view name) {
  for (const TaskKey& key : k_task_keys) {
    if (key.name == name) {
      return &key;
    }
  }
  return nullptr;
}

Result<toml::table> parse_document(std::string_view text, std::string_view label) {
  try {
    return toml::parse(text, label);
  } catch (const toml::parse_error& e) {
    Position at;
    if (e.source().begin.line > 0) {
      at = {e.source().begin.line, e.source().begin.column};
    }
    return make_error(position_text(at, label) + ": " + std::string(e.description()));
  } catch (const std::exception& e) {
    return make_error(position_text(Position{}, label) + ": " + e.what());
  }
}

}  // namespace

const std::vector<std::string>& task_key_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const TaskKey& key : k_task_keys) {
      out.emplace_back(key.name);
    }
    return out;
  }();
  return names;
}

const std::vector<std::string>& top_level_key_names() {
  static const std::vector<std::string> names = {"tasks", "vars", "cache"};
  return names;
}

const std::vector<std::string>& cache_key_names() {
  static const std::vector<std::string> names = {"remote", "mode", "python_env", "trusted_keys"};
  return names;
}

Result<Config> parse_config_text(std::string_view text, ConfigSource::Kind kind,
                                 std::string_view label) {
  if (!is_valid_utf8(text)) {
    return make_error("stream did not contain valid UTF-8");
  }
  TRY(check_before_parse(text, label));
  TRY_ASSIGN(toml::table document, parse_document(text, label));
  Converter converter(text, label);
  if (kind == ConfigSource::Kind::Standalone) {
    return converter.config(document, "");
  }
  const toml::table* tool = document["tool"].as_table();
  const toml::node* section = tool == nullptr ? nullptr : tool->get("vortan");
  if (section == nullptr) {
    return user_error("Missing [tool.vortan] section in pyproject.toml");
  }
  return converter.config(*section, "tool.vortan");
}

std::optional<CacheConfig> parse_cache_section(std::string_view text) {
  if (!is_valid_utf8(text) || !check_before_parse(text, "").has_value()) {
    return std::nullopt;
  }
  auto document = parse_document(text, "");
  if (!document.has_value()) {
    return std::nullopt;
  }
  const toml::node* section = document->get("cache");
  if (section == nullptr) {
    return CacheConfig{};
  }
  Converter converter(text, "");
  auto cache = converter.cache_section(*section);
  if (!cache.has_value()) {
    return std::nullopt;
  }
  return *cache;
}

std::optional<bool> pyproject_configures_vortan(std::string_view text) {
  if (!is_valid_utf8(text) || !check_before_parse(text, "").has_value()) {
    return std::nullopt;
  }
  auto document = parse_document(text, "");
  if (!document.has_value()) {
    return std::nullopt;
  }
  const toml::table* tool = (*document)["tool"].as_table();
  return tool != nullptr && tool->get("vortan") != nullptr;
}

PyprojectProject pyproject_project(std::string_view text) {
  PyprojectProject project;
  if (!is_valid_utf8(text) || !check_before_parse(text, "").has_value()) {
    return project;
  }
  auto document = parse_document(text, "");
  if (!document.has_value()) {
    return project;
  }
  if (auto name = (*document)["project"]["name"].value<std::string>()) {
    project.name = *name;
  } else if (auto poetry_name = (*document)["tool"]["poetry"]["name"].value<std::string>()) {
    project.name = *poetry_name;
  }
  if (auto requires_python = (*document)["project"]["requires-python"].value<std::string>()) {
    project.requires_python = *requires_python;
  }
  return project;
}

}  // namespace vortan
