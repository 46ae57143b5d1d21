/*
 * Finds the nearest .env file, parses it and offers its variables to the process environment as
 * defaults. load_dotenv ties the steps together: find_dotenv climbs from the start directory, the
 * file is read whole, a one-pass parser turns it into entries, and reserved names are filtered out
 * before the rest is applied. The parser's helpers share one position and one line counter, so
 * each must leave them where the next expects. A syntax error ends parsing but keeps the earlier
 * entries, and is returned as data, not as a failed result.
 */
#include "config/dotenv.h"

#include "config/remote_variables.h"
#include "platform/env.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vortan {

namespace {

// A carriage return counts as blank, which makes CRLF files work: it is skipped after a closing
// quote and trimmed from the end of an unquoted value.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : text_(text) {}

  DotenvParse run() {
    DotenvParse result;
    while (pos_ < text_.size()) {
      skip_blanks();
      if (at_end_of_line()) {
        next_line();
        continue;
      }
      if (peek() == '#') {
        skip_to_end_of_line();
        continue;
      }
      std::size_t entry_line = line_;
      std::string message;
      auto entry = parse_entry(message);
      if (!entry) {
        result.error = DotenvSyntaxError{entry_line, std::move(message)};
        return result;
      }
      result.entries.push_back(std::move(*entry));
    }
    return result;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  bool at_end_of_line() const { return at_end() || text_[pos_] == '\n'; }

  void skip_blanks() {
    while (!at_end() && is_blank(text_[pos_])) {
      ++pos_;
    }
  }

  void skip_to_end_of_line() {
    while (!at_end_of_line()) {
      ++pos_;
    }
  }

  // A line break must be passed here or counted by hand, as the quoted parsers do inside a value;
  // otherwise later errors name the wrong line.
  void next_line() {
    if (!at_end()) {
      ++pos_;
      ++line_;
    }
  }

  // Expects the position on the first non-blank character of an entry. On success the position is
  // past the entry's last line; on failure message is set and run does not continue from there.
  std::optional<std::pair<std::string, std::string>> parse_entry(std::string& message) {
    constexpr std::string_view k_export = "export";
    // The blank after the word decides: export A=1 drops the prefix, while export=1 defines a
    // variable named export.
    if (text_.substr(pos_).starts_with(k_export) && pos_ + k_export.size() < text_.size() &&
        (text_[pos_ + k_export.size()] == ' ' || text_[pos_ + k_export.size()] == '\t')) {
      pos_ += k_export.size();
      skip_blanks();
    }
    std::size_t key_start = pos_;
    if (at_end() || !is_key_start(peek())) {
      message = "expected a variable name";
      return std::nullopt;
    }
    while (!at_end() && is_key_char(peek())) {
      ++pos_;
    }
    std::string key(text_.substr(key_start, pos_ - key_start));
    skip_blanks();
    if (peek() != '=' || at_end()) {
      message = "expected '=' after '" + key + "'";
      return std::nullopt;
    }
    ++pos_;
    skip_blanks();
    std::optional<std::string> value;
    if (peek() == '\'' && !at_end()) {
      value = parse_single_quoted(message);
    } else if (peek() == '"' && !at_end()) {
      value = parse_double_quoted(message);
    } else {
      value = parse_unquoted();
    }
    if (!value) {
      return std::nullopt;
    }
    // Environment values are C strings and would be cut at the first NUL. The key needs no such
    // check, since is_key_char admits none.
    if (value->find('\0') != std::string::npos) {
      message = "the value of '" + key + "' contains a NUL byte";
      return std::nullopt;
    }
    return std::pair{std::move(key), std::move(*value)};
  }

  std::optional<std::string> parse_single_quoted(std::string& message) {
    ++pos_;
    std::size_t start = pos_;
    while (!at_end() && text_[pos_] != '\'') {
      if (text_[pos_] == '\n') {
        ++line_;
      }
      ++pos_;
    }
    if (at_end()) {
      message = "unterminated single-quoted value";
      return std::nullopt;
    }
    std::string value(text_.substr(start, pos_ - start));
    ++pos_;
    if (!finish_quoted_line(message)) {
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::string> parse_double_quoted(std::string& message) {
    ++pos_;
    std::string value;
    while (!at_end() && text_[pos_] != '"') {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
      }
      // A backslash as the very last byte has nothing to escape; it is taken literally and the
      // value then ends as unterminated.
      if (c == '\\' && pos_ + 1 < text_.size()) {
        char escaped = text_[pos_ + 1];
        switch (escaped) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
          case '\\':
          case '$':
            value += escaped;
            break;
          default:
            // An unknown escape stays as written.
            value += '\\';
            value += escaped;
            // Both characters are consumed at once, so the count at the top of the loop never sees
            // this line break.
            if (escaped == '\n') {
              ++line_;
            }
        }
        pos_ += 2;
        continue;
      }
      value += c;
      ++pos_;
    }
    if (at_end()) {
      message = "unterminated double-quoted value";
      return std::nullopt;
    }
    ++pos_;
    if (!finish_quoted_line(message)) {
      return std::nullopt;
    }
    return value;
  }

  // After a closing quote only blanks and a comment may follow on the line.
  bool finish_quoted_line(std::string& message) {
    skip_blanks();
    if (peek() == '#' && !at_end()) {
      skip_to_end_of_line();
    }
    if (!at_end_of_line()) {
      message = "unexpected text after the closing quote";
      return false;
    }
    next_line();
    return true;
  }

  std::string parse_unquoted() {
    std::size_t start = pos_;
    std::size_t end = start;
    while (!at_end_of_line()) {
      // " #" starts a comment; a "#" inside a word (a URL fragment, a colour) does not.
      if (text_[pos_] == '#' && pos_ > 0 && (text_[pos_ - 1] == ' ' || text_[pos_ - 1] == '\t')) {
        // end is not moved, so the comment stays out of the value; in "A= # note" the # comes
        // first and the value is empty.
        skip_to_end_of_line();
        break;
      }
      ++pos_;
      end = pos_;
    }
    std::string_view value = text_.substr(start, end - start);
    while (!value.empty() && is_blank(value.back())) {
      value.remove_suffix(1);
    }
    next_line();
    return std::string(value);
  }

  // Not owned: the text must outlive the parser. Keys and values are copied out of it.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

DotenvParse parse_dotenv(std::string_view text) { return DotenvParser(text).run(); }

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start,
                                                 const std::filesystem::path& stop) {
  std::filesystem::path directory = start;
  while (true) {
    std::filesystem::path candidate = directory / ".env";
    if (platform::is_regular_file(candidate)) {
      return candidate;
    }
    // Compared after the candidate is tried, so stop itself is searched. The paths are compared as
    // written, without resolving links, so stop must be spelled like a parent of start.
    if (directory == stop) {
      return std::nullopt;
    }
    std::filesystem::path parent = directory.parent_path();
    // The root is its own parent, so without this test the climb would not end there; a relative
    // start runs out at an empty parent.
    if (parent.empty() || parent == directory) {
      return std::nullopt;
    }
    directory = parent;
  }
}

Result<DotenvLoad> load_dotenv(const std::filesystem::path& start,
                               const std::filesystem::path& stop) {
  auto path = find_dotenv(start, stop);
  if (!path) {
    return make_error("No .env file found");
  }
  auto contents = platform::read_file(*path);
  if (!contents.has_value()) {
    return wrap(std::move(contents).error(), "Failed to read file: " + path->string());
  }
  DotenvParse parsed = parse_dotenv(*contents);
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<std::string> refused;
  for (auto& entry : parsed.entries) {
    if (!is_remote_variable(entry.first) && !is_exporter_variable(entry.first)) {
      kept.push_back(std::move(entry));
    } else if (std::find(refused.begin(), refused.end(), entry.first) == refused.end()) {
      refused.push_back(entry.first);
    }
  }
  // A variable already in the environment wins over the file.
  platform::add_env_defaults(kept);
  return DotenvLoad{*path, std::move(parsed.error), std::move(refused)};
}

}  // namespace vortan
