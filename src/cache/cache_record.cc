/*
 * Writes a cache record as text and reads it back. format_cache_record puts out a version line,
 * eight keyed lines in fixed order, one line per output and, if there are any, the dependencies
 * with the files seen from each. parse_cache_record walks the same order with helpers that take
 * one piece at a time off the front of a shared string_view, so the order of its calls is the
 * grammar and the two functions must change together. Any deviation gives nullopt, not a partial
 * record.
 */
#include "cache/cache_record.h"
#include "util/parse_integer.h"
#include "util/sha256.h"

#include <array>

namespace vortan {

namespace {

// Bumped whenever a field is added or changes meaning; a record of any other
// version is ignored and rewritten after the next success.
// 4: the record alone vouches for its content digest (no ".hash" file).
constexpr std::string_view k_version_line = "vortan-cache-record 4";
// Stands for an absent stat digest, an empty Python digest and an output without a stat token. It
// holds letters that are not hex digits, so it cannot be mistaken for a digest.
constexpr std::string_view k_no_digest = "none";
// More outputs than any task declares; a larger count is a corrupt record.
constexpr std::uint64_t k_most_outputs = 1'000'000;

// The value of the line "`key` value" at the front of `text`, which then
// moves past that line; nothing when the line is not exactly that.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  // The length test comes first because it makes line[key.size()] readable. The space test stops a
  // longer word from matching: for the key "env", a line "environment x" is refused.
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

// The text up to the next `stop` at the front of `text`, which then moves
// past `stop`; nothing when there is no `stop` or the word is empty.
std::optional<std::string_view> take_word(std::string_view& text, char stop) {
  std::size_t end = text.find(stop);
  if (end == std::string_view::npos || end == 0) {
    return std::nullopt;
  }
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end + 1);
  return word;
}

bool is_stat_token(std::string_view text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (!((c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return dots == 3;
}

// "output <sha256> <size> <mode, octal> <stat|none> <length>:<path>\n".
std::optional<RecordedOutput> take_output(std::string_view& text) {
  constexpr std::string_view k_key = "output ";
  if (!text.starts_with(k_key)) {
    return std::nullopt;
  }
  text.remove_prefix(k_key.size());
  RecordedOutput output;
  // Each call moves `text` past its word, so the calls must stay in the order of the line. They
  // are checked together afterwards, before any value is used.
  auto sha = take_word(text, ' ');
  auto size = take_word(text, ' ');
  auto mode = take_word(text, ' ');
  auto stat = take_word(text, ' ');
  auto length_text = take_word(text, ':');
  if (!sha || !size || !mode || !stat || !length_text || !is_hex_digest(*sha)) {
    return std::nullopt;
  }
  auto size_value = parse_integer<std::uint64_t>(*size);
  // Octal, as format_cache_record writes it: "644" reads back as 420.
  auto mode_value = parse_integer<std::uint32_t>(*mode, {.base = 8});
  auto length = parse_integer<std::size_t>(*length_text);
  // A length equal to what is left is refused too, since the newline must still follow the path;
  // this also keeps text[*length] in range. For "5:dist/\n" six characters are left after the
  // colon and text[5] is the newline.
  if (!size_value || !mode_value || !length || *length == 0 || *length >= text.size() ||
      text[*length] != '\n' || (*stat != k_no_digest && !is_stat_token(*stat))) {
    return std::nullopt;
  }
  output.sha256 = *sha;
  output.size = *size_value;
  output.mode = *mode_value;
  if (*stat != k_no_digest) {
    output.stat = std::string(*stat);
  }
  output.path = text.substr(0, *length);
  text.remove_prefix(*length + 1);
  return output;
}

// "<length>:<text>\n" at the front of `text`, which then moves past it.
std::optional<std::string> take_counted(std::string_view& text) {
  auto length_text = take_word(text, ':');
  if (!length_text) {
    return std::nullopt;
  }
  auto length = parse_integer<std::size_t>(*length_text);
  // The count says where the value ends, so it may hold spaces, colons or newlines without
  // escaping. The newline behind it confirms that the count fits.
  if (!length || *length == 0 || *length >= text.size() || text[*length] != '\n') {
    return std::nullopt;
  }
  std::string value(text.substr(0, *length));
  text.remove_prefix(*length + 1);
  return value;
}

// "from <file count> <length>:<task>\n", then the files as
// "seen <sha256> <length>:<path>\n".
std::optional<SeenOutputs> take_dependency(std::string_view& text) {
  constexpr std::string_view k_from = "from ";
  constexpr std::string_view k_seen = "seen ";
  if (!text.starts_with(k_from)) {
    return std::nullopt;
  }
  text.remove_prefix(k_from.size());
  auto count_text = take_word(text, ' ');
  if (!count_text) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> count = parse_integer<std::uint64_t>(*count_text);
  auto task = take_counted(text);
  // The count is bounded before the loop, and nothing is reserved for it, so a count larger than
  // the lines present fails at the first missing "seen".
  if (!count.has_value() || count.value() > k_most_outputs || !task) {
    return std::nullopt;
  }
  const std::uint64_t files = count.value();
  SeenOutputs seen{.task = std::move(*task), .files = {}};
  for (std::uint64_t i = 0; i < files; ++i) {
    if (!text.starts_with(k_seen)) {
      return std::nullopt;
    }
    text.remove_prefix(k_seen.size());
    auto sha = take_word(text, ' ');
    auto path = take_counted(text);
    if (!sha || !is_hex_digest(*sha) || !path) {
      return std::nullopt;
    }
    seen.files.push_back(ProducedFile{.path = std::move(*path), .sha256 = std::string(*sha)});
  }
  return seen;
}

}  // namespace

std::string format_cache_record(const CacheRecord& record) {
  std::string text(k_version_line);
  // From here each piece begins with the newline that ends the line before it; the outputs line
  // also ends itself, because whole lines follow.
  text += "\ncommand " + record.command_digest;
  text += "\ndigest " + record.content_digest;
  text += "\npaths " + record.paths_digest;
  text += "\nstat ";
  text += record.stat_digest ? std::string_view(*record.stat_digest) : k_no_digest;
  text += "\nenv " + record.env_digest;
  text += "\ndeclared " + record.outputs_digest;
  text += "\npython ";
  text += record.python_digest.empty() ? k_no_digest : std::string_view(record.python_digest);
  text += "\noutputs " + std::to_string(record.outputs.size()) + "\n";
  for (const RecordedOutput& output : record.outputs) {
    // The parser reads the mode as 32 bits, which is at most 11 octal digits, so 16 characters are
    // enough.
    char mode[16];
    auto end = std::to_chars(mode, mode + sizeof mode, output.mode, 8).ptr;
    text += "output " + output.sha256 + " " + std::to_string(output.size) + " " +
            std::string(mode, end) + " ";
    text += output.stat ? std::string_view(*output.stat) : k_no_digest;
    text += " " + std::to_string(output.path.size()) + ":" + output.path + "\n";
  }
  // Written only when there is something to say, so that a record without
  // dependencies reads the same as before they were kept.
  if (!record.dependencies.empty()) {
    text += "dependencies " + std::to_string(record.dependencies.size()) + "\n";
    for (const SeenOutputs& seen : record.dependencies) {
      text += "from " + std::to_string(seen.files.size()) + " " + std::to_string(seen.task.size()) +
              ":" + seen.task + "\n";
      for (const ProducedFile& file : seen.files) {
        text +=
            "seen " + file.sha256 + " " + std::to_string(file.path.size()) + ":" + file.path + "\n";
      }
    }
  }
  return text;
}

std::optional<CacheRecord> parse_cache_record(std::string_view text) {
  // The version must be followed by a newline, or "vortan-cache-record 40" would pass as version
  // 4. The size test keeps that lookup in range.
  if (!text.starts_with(k_version_line) || text.size() == k_version_line.size() ||
      text[k_version_line.size()] != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(k_version_line.size() + 1);
  // Same order as in format_cache_record. The indexes into `values` below rely on it: 3 is stat, 6
  // is python and 7 the number of outputs.
  constexpr std::array<std::string_view, 8> k_keys = {"command", "digest",   "paths",  "stat",
                                                      "env",     "declared", "python", "outputs"};
  // These views point into the caller's buffer, so they stay valid while `text` moves on.
  std::array<std::string_view, k_keys.size()> values;
  for (std::size_t i = 0; i < k_keys.size(); ++i) {
    auto value = take_line(text, k_keys[i]);
    if (!value) {
      return std::nullopt;
    }
    values[i] = *value;
  }
  auto count = parse_integer<std::uint64_t>(values[7]);
  if (!is_hex_digest(values[0]) || !is_hex_digest(values[1]) || !is_hex_digest(values[2]) ||
      !(is_hex_digest(values[3]) || values[3] == k_no_digest) || !is_hex_digest(values[4]) ||
      !is_hex_digest(values[5]) || !(is_hex_digest(values[6]) || values[6] == k_no_digest) ||
      !count || *count > k_most_outputs) {
    return std::nullopt;
  }
  CacheRecord record;
  record.command_digest = values[0];
  record.content_digest = values[1];
  record.paths_digest = values[2];
  if (values[3] != k_no_digest) {
    record.stat_digest = std::string(values[3]);
  }
  record.env_digest = values[4];
  record.outputs_digest = values[5];
  // "none" leaves the digest empty, which format_cache_record writes as "none" again.
  if (values[6] != k_no_digest) {
    record.python_digest = values[6];
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto output = take_output(text);
    if (!output) {
      return std::nullopt;
    }
    record.outputs.push_back(std::move(*output));
  }
  if (!text.empty()) {
    auto value = take_line(text, "dependencies");
    if (!value) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> dependencies = parse_integer<std::uint64_t>(*value);
    // Zero is refused because the writer leaves the whole section out when there are no
    // dependencies.
    if (!dependencies.has_value() || dependencies.value() == 0 ||
        dependencies.value() > k_most_outputs) {
      return std::nullopt;
    }
    for (std::uint64_t i = 0; i < dependencies.value(); ++i) {
      auto seen = take_dependency(text);
      if (!seen) {
        return std::nullopt;
      }
      record.dependencies.push_back(std::move(*seen));
    }
  }
  // Text left over means that the counts and the lines disagree, so the whole record is refused.
  if (!text.empty()) {
    return std::nullopt;
  }
  return record;
}

}  // namespace vortan
