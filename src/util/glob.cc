/*
 * Turns glob patterns into RE2 expressions and matches a path against many of them at once.
 * Translator makes a single pass: plain characters gather in a pending literal, and each wildcard,
 * class or brace flushes that literal before appending its own regex, which keeps the output in
 * pattern order. GlobSet::compile translates its patterns in the Inputs dialect, adds them to one
 * RE2 set and stops at the first error. Malformed UTF-8 is repaired the same way in patterns and
 * paths, so the two can still agree.
 */
#include "util/glob.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdio>

#include "util/utf8.h"

namespace vortan {

namespace {

// A code point written so that RE2 reads it literally, inside or outside a
// character class.
std::string regex_literal(char32_t cp) {
  // Even eight hex digits need only 13 bytes with the prefix, brace and terminator. As an example,
  // "é" becomes \x{E9}.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(cp));
  return buffer;
}

class Translator {
 public:
  // A pattern that is not UTF-8 is read in its lossy form, as paths are
  // matched in theirs.
  Translator(std::string_view pattern, GlobDialect dialect)
      : owned_(lossy_utf8(pattern)), pattern_(owned_), dialect_(dialect) {}

  // Each branch must advance pos_ or return, or the loop would not finish. For example, "a{,.bak}"
  // gives "a(?:|\.bak)", where the empty alternative lets plain "a" match.
  Result<std::string> run() {
    while (pos_ < pattern_.size()) {
      char c = pattern_[pos_];
      switch (c) {
        case '*':
          star();
          break;
        case '?':
          ++pos_;
          flush_literal();
          out_ += any_char();
          break;
        case '[': {
          flush_literal();
          if (auto fault = char_class(); !fault.empty()) {
            return failure(fault);
          }
          break;
        }
        case '\\': {
          if (pos_ + 1 >= pattern_.size()) {
            return failure("dangling '\\'; nothing left to escape");
          }
          ++pos_;
          std::size_t start = pos_;
          next_code_point(pattern_, pos_);
          literal_.append(pattern_.substr(start, pos_ - start));
          break;
        }
        case '{':
        case ',':
        case '}':
          // brace() advances pos_ only when it returns true, so on false the character is still
          // here to be added as a literal, as in "a,b}".
          if (dialect_ == GlobDialect::Inputs && brace(c)) {
            break;
          }
          literal_.push_back(c);
          ++pos_;
          break;
        default:
          literal_.push_back(c);
          ++pos_;
          break;
      }
    }
    if (depth_ > 0) {
      return failure("unclosed alternate group; missing '}'");
    }
    flush_literal();
    return out_;
  }

 private:
  bool crosses_slash() const { return dialect_ == GlobDialect::Inputs; }
  std::string any_char() const { return crosses_slash() ? "." : "[^/]"; }
  std::string any_run() const { return crosses_slash() ? ".*" : "[^/]*"; }

  Error failure(std::string_view fault) const {
    return make_error("error parsing glob '" + std::string(pattern_) + "': " + std::string(fault));
  }

  // Must run before syntax is appended to out_, or the pending characters would land after it.
  // Gathering a run also rejoins multi-byte characters, whose bytes are pushed one at a time.
  void flush_literal() {
    if (!literal_.empty()) {
      out_ += RE2::QuoteMeta(literal_);
      literal_.clear();
    }
  }

  // Whether the character before `at` ends a path component boundary: the
  // start of the pattern, a "/", or the start of a brace alternative.
  bool starts_component(std::size_t at) const {
    if (at == 0) {
      return true;
    }
    char before = pattern_[at - 1];
    return before == '/' || (depth_ > 0 && (before == '{' || before == ','));
  }

  // Here `at` is the position just after the stars. In "{**,b}" the "," ends the component, but
  // only inside an open group; depth_ stays 0 in the Ignore dialect, so braces and commas bound
  // nothing there.
  bool ends_component(std::size_t at) const {
    if (at >= pattern_.size()) {
      return true;
    }
    char after = pattern_[at];
    return after == '/' || (depth_ > 0 && (after == ',' || after == '}'));
  }

  void star() {
    std::size_t start = pos_;
    while (pos_ < pattern_.size() && pattern_[pos_] == '*') {
      ++pos_;
    }
    flush_literal();
    // Exactly two stars count: "***", or the stars in "a**b", fall through to any_run(), which in
    // the Ignore dialect stays within one component.
    bool double_star = pos_ - start == 2;
    if (double_star && starts_component(start) && ends_component(pos_)) {
      if (pos_ < pattern_.size() && pattern_[pos_] == '/') {
        // "**/" matches zero or more whole directories, so "a/**/b" also
        // matches "a/b" and a leading "**/x" matches "x" at the top.
        ++pos_;
        out_ += "(?:.*/)?";
      } else {
        out_ += ".*";
      }
      return;
    }
    out_ += any_run();
  }

  // Handles a brace character; false when it is an ordinary character here
  // (a "," or "}" outside any group).
  bool brace(char c) {
    if (c == '{') {
      flush_literal();
      out_ += "(?:";
      ++depth_;
    } else if (depth_ == 0) {
      return false;
    } else if (c == ',') {
      flush_literal();
      out_ += "|";
    } else {
      flush_literal();
      out_ += ")";
      --depth_;
    }
    ++pos_;
    return true;
  }

  // Translates the class starting at the "[" at `pos_`; the fault's text when
  // it is malformed.
  std::string char_class() {
    // Scans with a local index and changes pos_ and out_ only once the class is complete. "x[!]"
    // fails because its "]" is taken as the first member, leaving no closing bracket.
    std::size_t at = pos_ + 1;
    bool negated = false;
    if (at < pattern_.size() && (pattern_[at] == '!' || pattern_[at] == '^')) {
      negated = true;
      ++at;
    }
    std::string items;
    bool first = true;
    while (true) {
      if (at >= pattern_.size()) {
        return "unclosed character class; missing ']'";
      }
      // A "]" right after the opening bracket is a member, not the end.
      if (pattern_[at] == ']' && !first) {
        ++at;
        break;
      }
      first = false;
      char32_t low = 0;
      if (auto fault = class_member(at, low); !fault.empty()) {
        return fault;
      }
      char32_t high = low;
      // A "-" forms a range only when something other than "]" follows, so "[a-]" holds "a" and
      // "-".
      if (at + 1 < pattern_.size() && pattern_[at] == '-' && pattern_[at + 1] != ']') {
        ++at;
        if (auto fault = class_member(at, high); !fault.empty()) {
          return fault;
        }
        if (high < low) {
          return "invalid range; '" + utf8_of(low) + "' > '" + utf8_of(high) + "'";
        }
      }
      items += regex_literal(low);
      if (high != low) {
        items.push_back('-');
        items += regex_literal(high);
      }
    }
    // A negated class would otherwise match "/", so the Ignore dialect adds it to the excluded
    // characters: "[!x]" becomes "[^\x{78}/]".
    if (negated && !crosses_slash()) {
      items += "/";
    }
    out_ += negated ? "[^" : "[";
    out_ += items;
    out_ += "]";
    pos_ = at;
    return {};
  }

  // Reads one member at `at`, which must lie inside the pattern, and leaves `at` just past it; an
  // empty return means success.
  std::string class_member(std::size_t& at, char32_t& cp) const {
    if (pattern_[at] == '\\') {
      ++at;
      if (at >= pattern_.size()) {
        return "unclosed character class; missing ']'";
      }
    }
    cp = next_code_point(pattern_, at);
    return {};
  }

  static std::string utf8_of(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
  }

  // Must be declared before pattern_, which views it, because members are initialised in
  // declaration order.
  std::string owned_;
  std::string_view pattern_;
  GlobDialect dialect_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string literal_;
  std::string out_;
};

}  // namespace

Result<std::string> glob_to_regex(std::string_view pattern, GlobDialect dialect) {
  return Translator(pattern, dialect).run();
}

struct GlobSet::Impl {
  explicit Impl(const RE2::Options& options) : set(options, RE2::ANCHOR_BOTH) {}
  RE2::Set set;
  // Stays true until a pattern is added. While it is true the set is left uncompiled, and
  // matches() answers false without asking it.
  bool empty = true;
};

Result<GlobSet> GlobSet::compile(const std::vector<std::string>& patterns) {
  RE2::Options options;
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto impl = std::make_shared<Impl>(options);
  for (const auto& pattern : patterns) {
    TRY_ASSIGN(std::string regex, glob_to_regex(pattern, GlobDialect::Inputs));
    std::string re2_error;
    if (impl->set.Add(regex, &re2_error) < 0) {
      return make_error("error parsing glob '" + pattern + "': " + re2_error);
    }
    impl->empty = false;
  }
  // RE2::Set needs Compile() after the last Add() and before the first Match().
  if (!impl->empty && !impl->set.Compile()) {
    return make_error("error compiling glob patterns: out of memory");
  }
  GlobSet set;
  set.impl_ = std::move(impl);
  return set;
}

bool GlobSet::matches(std::string_view path) const {
  if (!impl_ || impl_->empty) {
    return false;
  }
  if (is_valid_utf8(path)) {
    return impl_->set.Match(path, nullptr);
  }
  return impl_->set.Match(lossy_utf8(path), nullptr);
}

}  // namespace vortan
