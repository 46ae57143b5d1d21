/*
 * Settles how a run shows its output and prepares text for that display. The mode comes from the
 * first source that supplies one: the flag, the variable, then the CI environment. Flag and
 * variable go through the same parser. Separately, the splitter keeps an unfinished line in
 * `held_` between calls to `feed`, so `finish` has to follow the last one or the tail is lost.
 */
#include "engine/output_mode.h"

namespace vortan {

namespace {

// Only the exact text "true" counts; "1", "True" and an unset variable do not.
bool is_true(const platform::Env& env, const char* name) {
  auto it = env.find(name);
  return it != env.end() && it->second == "true";
}

// Works in one pass over the input, so the "%" of an inserted escape is not escaped again: "5%"
// plus a line feed becomes "5%25%0A".
std::string escaped(std::string_view text, bool property) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%':
        result += "%25";
        break;
      case '\r':
        result += "%0D";
        break;
      case '\n':
        result += "%0A";
        break;
      case ':':
        result += property ? "%3A" : ":";
        break;
      case ',':
        result += property ? "%2C" : ",";
        break;
      default:
        result += c;
    }
  }
  return result;
}

}  // namespace

Result<OutputMode> parse_output_mode(std::string_view text) {
  // Paired by index with `k_output_mode_names`, so both must keep the same order and length:
  // "prefixed" at index 2 yields `k_modes[2]`.
  constexpr OutputMode k_modes[] = {OutputMode::Failures, OutputMode::Grouped, OutputMode::Prefixed,
                                    OutputMode::Stream};
  for (std::size_t i = 0; i < std::size(k_modes); ++i) {
    if (text == k_output_mode_names[i]) {
      return k_modes[i];
    }
  }
  return make_error("invalid output mode '" + std::string(text) +
                    "' (expected failures, grouped, prefixed or stream)");
}

Result<OutputChoice> choose_output(const std::optional<std::string>& flag,
                                   const platform::Env& env) {
  OutputChoice choice;
  const bool github = is_true(env, "GITHUB_ACTIONS");
  // A given flag ends the search even when it is invalid or empty, and VORTAN_OUTPUT is then not
  // examined.
  if (flag) {
    TRY_ASSIGN(choice.mode, parse_output_mode(*flag));
  } else if (auto it = env.find("VORTAN_OUTPUT"); it != env.end() && !it->second.empty()) {
    auto mode = parse_output_mode(it->second);
    if (!mode) {
      return user_error("VORTAN_OUTPUT: " + mode.error().message);
    }
    choice.mode = *mode;
  } else if (github || is_true(env, "CI")) {
    choice.mode = OutputMode::Grouped;
  }
  choice.ci_markers = github && choice.mode == OutputMode::Grouped;
  return choice;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  // Cuts at LF alone, so the CR of a CRLF break stays at the end of the line.
  for (std::size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
    held_.append(bytes.substr(0, end));
    // Emptying `held_` here keeps one line from running into the next.
    lines.push_back(std::exchange(held_, {}));
    bytes.remove_prefix(end + 1);
  }
  held_.append(bytes);
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  // Input that ended in a line break leaves nothing held, so no extra empty line is reported.
  if (held_.empty()) {
    return std::nullopt;
  }
  return std::exchange(held_, {});
}

std::string workflow_message(std::string_view text) { return escaped(text, false); }

std::string workflow_property(std::string_view text) { return escaped(text, true); }

}  // namespace vortan
