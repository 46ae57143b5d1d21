#include "util/ignore_rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cctype>
#include <vector>

#include "util/glob.h"
#include "util/utf8.h"

namespace vortan {

namespace {

// Whether the character at `at` is escaped by an odd run of backslashes.
bool escaped(std::string_view text, std::size_t at) {
  std::size_t slashes = 0;
  while (at > slashes && text[at - slashes - 1] == '\\') {
    ++slashes;
  }
  return slashes % 2 == 1;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A git config value: quotes removed, escapes resolved, an unquoted "#" or
// ";" starting a comment.
std::string config_value(std::string_view raw) {
  std::string value;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < raw.size()) {
      char next = raw[++i];
      value.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      value.push_back(c);
    }
  }
  return std::string(trim(value));
}

}  // namespace

std::optional<IgnorePattern> parse_ignore_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  // Trailing spaces are dropped unless a backslash protects them.
  while (!line.empty() && line.back() == ' ' && !escaped(line, line.size() - 1)) {
    line.remove_suffix(1);
  }
  IgnorePattern pattern;
  if (!line.empty() && line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/' && !escaped(line, line.size() - 1)) {
    pattern.directory_only = true;
    line.remove_suffix(1);
  }
  pattern.anchored = line.find('/') != std::string_view::npos;
  if (!line.empty() && line.front() == '/') {
    line.remove_prefix(1);
  }
  if (line.empty()) {
    return std::nullopt;
  }
  pattern.glob = std::string(line);
  return pattern;
}

struct IgnoreRules::Impl {
  explicit Impl(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}
  struct Line {
    bool negated;
    bool directory_only;
  };
  RE2::Set set;
  std::vector<Line> lines;
};

IgnoreRules IgnoreRules::parse(std::string_view text) {
  RE2::Options options;
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto impl = std::make_shared<Impl>(options);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    auto pattern = parse_ignore_line(text.substr(start, end - start));
    start = end + 1;
    if (!pattern) {
      continue;
    }
    auto regex = glob_to_regex(pattern->glob, GlobDialect::Ignore);
    if (!regex.has_value()) {
      continue;
    }
    // An unanchored glob matches the name at any depth below the directory.
    std::string full = pattern->anchored ? *regex : "(?:.*/)?" + *regex;
    if (impl->set.Add(full, nullptr) < 0) {
      continue;
    }
    impl->lines.push_back({pattern->negated, pattern->directory_only});
  }
  IgnoreRules rules;
  if (!impl->lines.empty() && impl->set.Compile()) {
    rules.impl_ = std::move(impl);
  }
  return rules;
}

IgnoreVerdict IgnoreRules::check(std::string_view relative, bool is_dir) const {
  if (!impl_) {
    return IgnoreVerdict::Unmatched;
  }
  std::vector<int> hits;
  bool matched = is_valid_utf8(relative) ? impl_->set.Match(relative, &hits)
                                         : impl_->set.Match(lossy_utf8(relative), &hits);
  if (!matched) {
    return IgnoreVerdict::Unmatched;
  }
  // The last matching line decides; directory-only lines never match files.
  int best = -1;
  for (int hit : hits) {
    if (hit > best && (is_dir || !impl_->lines[static_cast<std::size_t>(hit)].directory_only)) {
      best = hit;
    }
  }
  if (best < 0) {
    return IgnoreVerdict::Unmatched;
  }
  return impl_->lines[static_cast<std::size_t>(best)].negated ? IgnoreVerdict::Included
                                                              : IgnoreVerdict::Ignored;
}

std::optional<std::string> excludes_file_setting(std::string_view text) {
  std::optional<std::string> found;
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      std::string_view header =
          line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
      // Only the section name matters: `[core]` (a subsection never is core).
      section = lower(trim(header));
      line = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
      if (line.empty()) {
        continue;
      }
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    if (section == "core" && lower(trim(line.substr(0, eq))) == "excludesfile") {
      found = config_value(line.substr(eq + 1));
    }
  }
  return found;
}

}  // namespace vortan
