#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "runner/output_order.h"

namespace vortan {

// How a run shows what its tasks print.
enum class OutputMode {
  // Output of a task that fails, whole, when it ends; a run on one worker
  // writes straight to the terminal.
  Failures,
  // Every task's output, whole, when it ends, under its report line.
  Grouped,
  // Every line as it arrives, the task's name in front.
  Prefixed,
  // One task at a time, writing straight to the terminal.
  Stream,
};

// The mode of a run and whether its groups carry GitHub Actions' log
// markers ("::group::", "::endgroup::", "::error").
struct OutputChoice {
  OutputMode mode = OutputMode::Failures;
  bool ci_markers = false;
  bool operator==(const OutputChoice&) const = default;
};

// The names `--output` and VORTAN_OUTPUT accept, in the order help shows.
inline constexpr std::string_view k_output_mode_names[] = {"failures", "grouped", "prefixed",
                                                           "stream"};

// The mode named `text`; the error "invalid output mode '{text}' (expected
// failures, grouped, prefixed or stream)" otherwise.
Result<OutputMode> parse_output_mode(std::string_view text);

// The mode of a run: `flag` (the `--output` value) when given, else
// VORTAN_OUTPUT from `env` when set and not empty, else `Grouped` when
// GITHUB_ACTIONS or CI is "true", else `Failures`. The markers come with
// `Grouped` when GITHUB_ACTIONS is "true". Errors: `parse_output_mode`'s,
// naming VORTAN_OUTPUT when the value came from there.
Result<OutputChoice> choose_output(const std::optional<std::string>& flag,
                                   const platform::Env& env);

// Cuts bytes arriving in pieces into lines. Each line is returned once
// complete, without its line break; `finish` returns what is left after the
// last break. One stream, one thread.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view bytes);
  std::optional<std::string> finish();

 private:
  std::string held_;
};

// `text` made safe as the message of a GitHub Actions workflow command
// ("%", CR and LF escaped), or as one of its properties (":" and "," too).
std::string workflow_message(std::string_view text);
std::string workflow_property(std::string_view text);

}  // namespace vortan
