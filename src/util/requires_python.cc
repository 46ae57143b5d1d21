#include "util/requires_python.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/parse_integer.h"

namespace vortan {

namespace {

using Release = std::vector<std::uint64_t>;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// "3.11.7" as {3, 11, 7}; nothing unless the whole text is dotted numbers.
std::optional<Release> parse_release(std::string_view text) {
  Release release;
  while (true) {
    const std::size_t dot = text.find('.');
    auto number = parse_integer<std::uint64_t>(text.substr(0, dot));
    if (!number) {
      return std::nullopt;
    }
    release.push_back(*number);
    if (dot == std::string_view::npos) {
      return release;
    }
    text.remove_prefix(dot + 1);
  }
}

// -1, 0 or 1, the shorter release padded with zeros.
int compare(const Release& a, const Release& b) {
  const std::size_t size = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

// Whether `version` begins with every number of `prefix` ("3.12.*").
bool has_prefix(const Release& version, const Release& prefix) {
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if ((i < version.size() ? version[i] : 0) != prefix[i]) {
      return false;
    }
  }
  return true;
}

std::optional<bool> satisfies_clause(const Release& version, std::string_view version_text,
                                     std::string_view clause) {
  constexpr std::string_view k_operators[] = {"===", "~=", "==", "!=", "<=", ">=", "<", ">"};
  std::string_view op;
  for (std::string_view candidate : k_operators) {
    if (clause.starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  if (op.empty()) {
    return std::nullopt;
  }
  std::string_view operand = trimmed(clause.substr(op.size()));
  if (op == "===") {
    return operand == version_text;
  }
  const bool wildcard = operand.ends_with(".*");
  if (wildcard) {
    if (op != "==" && op != "!=") {
      return std::nullopt;
    }
    operand.remove_suffix(2);
  }
  auto bound = parse_release(operand);
  if (!bound) {
    return std::nullopt;
  }
  if (op == "==") {
    return wildcard ? has_prefix(version, *bound) : compare(version, *bound) == 0;
  }
  if (op == "!=") {
    return wildcard ? !has_prefix(version, *bound) : compare(version, *bound) != 0;
  }
  if (op == "~=") {
    if (bound->size() < 2) {
      return std::nullopt;
    }
    Release prefix(bound->begin(), bound->end() - 1);
    return compare(version, *bound) >= 0 && has_prefix(version, prefix);
  }
  const int order = compare(version, *bound);
  if (op == "<=") {
    return order <= 0;
  }
  if (op == ">=") {
    return order >= 0;
  }
  return op == "<" ? order < 0 : order > 0;
}

}  // namespace

std::optional<bool> satisfies_requires_python(std::string_view version,
                                              std::string_view specifier) {
  version = trimmed(version);
  const std::string_view full = version;
  // "3.13.0rc1" is judged as 3.13.0.
  const std::size_t release_end = version.find_first_not_of("0123456789.");
  std::string_view release_text = version.substr(0, release_end);
  while (release_text.ends_with('.')) {
    release_text.remove_suffix(1);
  }
  auto release = parse_release(release_text);
  if (!release) {
    return std::nullopt;
  }
  bool satisfied = true;
  bool any = false;
  while (true) {
    const std::size_t comma = specifier.find(',');
    std::string_view clause = trimmed(specifier.substr(0, comma));
    if (clause.empty()) {
      return std::nullopt;
    }
    auto holds = satisfies_clause(*release, full, clause);
    if (!holds) {
      return std::nullopt;
    }
    satisfied = satisfied && *holds;
    any = true;
    if (comma == std::string_view::npos) {
      break;
    }
    specifier.remove_prefix(comma + 1);
  }
  return any && satisfied;
}

}  // namespace vortan
