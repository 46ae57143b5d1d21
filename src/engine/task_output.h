#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"
#include "config/config.h"
#include "engine/output_mode.h"
#include "engine/summary.h"
#include "runner/task_result.h"

namespace vortan {

// How captured output ends when printed.
enum class OutputEnd {
  // A line break where the stream's last line lacks one.
  LineBreak,
  // One more line break after each stream that printed anything, as a
  // failure's output has always ended.
  BlankLine,
};

// Prints the captured output of `result` on `console` as UTF-8 (ill-formed
// bytes replaced), standard output on `out` and standard error on `err`, in
// the order the pieces arrived. Output too large to be held in memory is
// read back from its files, all of standard output first. A file that can
// no longer be read ends its stream with a note saying so. Any thread.
void print_task_output(Console& console, const TaskResult& result, OutputEnd end);

// The text in front of each line of task `name` in prefixed mode: the name
// padded to `width` columns, then " │ ", dimmed when colour is on.
std::string line_prefix(const Console& console, std::string_view name, std::size_t width);

// Prints the lines of one task with `prefix` as they arrive, one write per
// line, so that no other task's line cuts one. `print` takes a function that
// writes and runs it where the progress bar allows. One task, one thread.
class LivePrefixer {
 public:
  using Printer = std::function<void(const std::function<void()>& write)>;
  LivePrefixer(Console& console, std::string prefix, Printer print)
      : console_(console), prefix_(std::move(prefix)), print_(std::move(print)) {}
  void feed(OutputStream stream, std::string_view bytes);
  // Prints the last lines that had no line break.
  void finish();

 private:
  void print_lines(OutputStream stream, const std::vector<std::string>& lines);
  Console& console_;
  std::string prefix_;
  Printer print_;
  LineSplitter out_;
  LineSplitter err_;
};

// Prints the captured output of `result` with `prefix` before every line, as
// `LivePrefixer` would have printed it live. Any thread.
void print_prefixed_output(Console& console, const TaskResult& result, const std::string& prefix);

// Reports one completed task as `output` shows it: the report line (see
// `report_task_result`, which counts it in `stats` and sets `exit_code`)
// and, when `captured`, its output: a failure's (a tolerated one's too) in
// every mode but prefixed, where it was printed as it came; a success's
// under its report line in grouped mode, between "::group::" and
// "::endgroup::" with `output.ci_markers` (the report line after). A
// failure with the markers is preceded by an "::error" line. Replayed output
// of a cached task is shown in grouped and prefixed mode (`prefix` in front
// of each line), marked as replayed. `reason` (why the task ran, with
// --explain) follows the report line. Coordinator only.
void report_with_output(Console& console, const std::string& name, const TaskResult& result,
                        const TaskConfig& task, RunStats& stats, std::int32_t& exit_code,
                        const OutputChoice& output, bool captured, const std::string& prefix,
                        const std::optional<std::string>& reason = std::nullopt);

}  // namespace vortan
