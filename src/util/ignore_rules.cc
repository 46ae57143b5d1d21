#include "util/ignore_rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "util/glob.h"
#include "util/text.h"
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

// Rules are compiled in sets of at most this many, so that a large ignore
// file never exceeds one set's memory budget and a set that still fails to
// compile costs only its own rules.
constexpr std::size_t k_rules_per_set = 256;
constexpr int64_t k_set_memory = int64_t{32} << 20;

// One compiled set and the line number of each of its patterns.
struct CompiledRuleSet {
  std::unique_ptr<RE2::Set> set;
  std::vector<std::size_t> lines;
};

struct IgnoreRules::Impl {
  struct Line {
    bool negated;
    bool directory_only;
  };
  std::vector<CompiledRuleSet> sets;
  std::vector<Line> lines;
};

namespace {

struct Rule {
  std::string regex;
  std::size_t line;
};

// Compiles `rules[begin, end)` into one set; when that fails, each half on
// its own, down to single rules, so only a rule that cannot compile by itself
// is left out.
void compile_rules(const std::vector<Rule>& rules, std::size_t begin, std::size_t end,
                   const RE2::Options& options, std::vector<CompiledRuleSet>& out) {
  auto set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
  CompiledRuleSet compiled;
  for (std::size_t i = begin; i < end; ++i) {
    if (set->Add(rules[i].regex, nullptr) >= 0) {
      compiled.lines.push_back(rules[i].line);
    }
  }
  if (compiled.lines.empty()) {
    return;
  }
  if (set->Compile()) {
    compiled.set = std::move(set);
    out.push_back(std::move(compiled));
    return;
  }
  if (end - begin > 1) {
    std::size_t middle = begin + (end - begin) / 2;
    compile_rules(rules, begin, middle, options, out);
    compile_rules(rules, middle, end, options, out);
  }
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  RE2::Options options;
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(k_set_memory);
  auto impl = std::make_shared<Impl>();
  std::vector<Rule> rules;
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
    rules.push_back({pattern->anchored ? *regex : "(?:.*/)?" + *regex, impl->lines.size()});
    impl->lines.push_back({pattern->negated, pattern->directory_only});
  }
  for (std::size_t first = 0; first < rules.size(); first += k_rules_per_set) {
    compile_rules(rules, first, std::min(rules.size(), first + k_rules_per_set), options,
                  impl->sets);
  }
  IgnoreRules result;
  if (!impl->sets.empty()) {
    result.impl_ = std::move(impl);
  }
  return result;
}

IgnoreVerdict IgnoreRules::check(std::string_view relative, bool is_dir) const {
  if (!impl_) {
    return IgnoreVerdict::Unmatched;
  }
  std::string repaired;
  if (!is_valid_utf8(relative)) {
    repaired = lossy_utf8(relative);
    relative = repaired;
  }
  // The last matching line decides; directory-only lines never match files.
  std::optional<std::size_t> best;
  std::vector<int> hits;
  for (const auto& compiled : impl_->sets) {
    hits.clear();
    if (!compiled.set->Match(relative, &hits)) {
      continue;
    }
    for (int hit : hits) {
      std::size_t line = compiled.lines[static_cast<std::size_t>(hit)];
      if ((!best || line > *best) && (is_dir || !impl_->lines[line].directory_only)) {
        best = line;
      }
    }
  }
  if (!best) {
    return IgnoreVerdict::Unmatched;
  }
  return impl_->lines[*best].negated ? IgnoreVerdict::Included : IgnoreVerdict::Ignored;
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
