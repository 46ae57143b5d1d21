/*
 * Prints what a task wrote, either as plain text or with the task's name before each line, and
 * fits it around the task's report line. `report_with_output` picks the form from the output mode
 * and decides whether `report_task_result` prints the output or this code does, so that it appears
 * once. Plain output goes through a UTF-8 decoder for each stream; prefixed output is first split
 * into lines by `LivePrefixer`, which serves both live and replayed output.
 */
#include "engine/task_output.h"

#include <fmt/format.h>

#include "engine/task_report.h"
#include "util/display_text.h"
#include "util/utf8.h"

namespace vortan {

namespace {

void write_to(Console& console, OutputStream stream, std::string_view text) {
  if (text.empty()) {
    return;
  }
  if (stream == OutputStream::Stdout) {
    console.out(text);
  } else {
    console.err(text);
  }
}

// What is left to print at the end of a stream that printed `printed`
// bytes, the last of them `last`.
std::string_view ending(OutputEnd end, bool printed, char last) {
  // After output that ends in a newline, `LineBreak` adds nothing and `BlankLine` adds one
  // newline; after "abc" both add one.
  if (!printed) {
    return {};
  }
  if (end == OutputEnd::BlankLine) {
    return "\n";
  }
  return last == '\n' ? "" : "\n";
}

}  // namespace

void print_task_output(Console& console, const TaskResult& result, OutputEnd end) {
  const CapturedOutput& out = result.captured_stdout;
  const CapturedOutput& err = result.captured_stderr;
  // Arrival order is kept when both streams fit. One stream over the limit sends both down the
  // path below, one stream after the other.
  if (out.size() <= CapturedOutput::k_memory_limit &&
      err.size() <= CapturedOutput::k_memory_limit) {
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    // One decoder per stream, because a character split between two pieces of one stream may have
    // bytes of the other stream in between.
    LossyUtf8Stream streams[2];
    char last[2] = {'\n', '\n'};
    bool printed[2] = {false, false};
    for (const auto& [stream, piece] : ordered_pieces(out_text, err_text, result.output_order)) {
      const auto i = static_cast<std::size_t>(stream);
      write_to(console, stream, streams[i].feed(piece));
      printed[i] = printed[i] || !piece.empty();
      if (!piece.empty()) {
        last[i] = piece.back();
      }
    }
    for (OutputStream stream : {OutputStream::Stdout, OutputStream::Stderr}) {
      const auto i = static_cast<std::size_t>(stream);
      // `finish` gives up what the decoder still held back, so it has to come before the closing
      // line break.
      std::string rest = streams[i].finish();
      rest.append(ending(end, printed[i], last[i]));
      write_to(console, stream, rest);
    }
    return;
  }
  for (OutputStream stream : {OutputStream::Stdout, OutputStream::Stderr}) {
    const CapturedOutput& output = stream == OutputStream::Stdout ? out : err;
    if (output.empty()) {
      continue;
    }
    LossyUtf8Stream text;
    char last = '\n';
    Status read = output.for_each_piece([&](std::string_view piece) {
      write_to(console, stream, text.feed(piece));
      if (!piece.empty()) {
        last = piece.back();
      }
    });
    std::string rest = text.finish();
    if (!read) {
      // The rest of the output is lost with its file; say so where it stops.
      rest += "\n[output cut short: " + read.error().message + "]";
      // The note now ends the stream and has no newline. If the text had broken off after a
      // newline, the old `last` would make `LineBreak` add nothing and leave the note's line open.
      last = ']';
    }
    rest.append(ending(end, true, last));
    write_to(console, stream, rest);
  }
}

std::string line_prefix(const Console& console, std::string_view name, std::size_t width) {
  std::string shown = display(name);
  // Padding goes by the columns of the shown text, not its bytes. A name wider than `width` is
  // left whole, which pushes its bar to the right.
  std::size_t shown_width = display_width(shown);
  if (shown_width < width) {
    shown.append(width - shown_width, ' ');
  }
  return console.paint(shown + " │", Style{.dimmed = true}) + " ";
}

void LivePrefixer::feed(OutputStream stream, std::string_view bytes) {
  LineSplitter& splitter = stream == OutputStream::Stdout ? out_ : err_;
  print_lines(stream, splitter.feed(bytes));
}

void LivePrefixer::finish() {
  for (OutputStream stream : {OutputStream::Stdout, OutputStream::Stderr}) {
    LineSplitter& splitter = stream == OutputStream::Stdout ? out_ : err_;
    if (auto rest = splitter.finish()) {
      print_lines(stream, {*rest});
    }
  }
}

void LivePrefixer::print_lines(OutputStream stream, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    return;
  }
  // Each line is one write: no other task's line can land inside it.
  print_([&] {
    for (const std::string& line : lines) {
      write_to(console_, stream, prefix_ + lossy_utf8(line) + "\n");
    }
  });
}

void print_prefixed_output(Console& console, const TaskResult& result, const std::string& prefix) {
  LivePrefixer prefixer(console, prefix, [](const std::function<void()>& write) { write(); });
  const std::string out_text = result.captured_stdout.text();
  const std::string err_text = result.captured_stderr.text();
  for (const auto& [stream, piece] : ordered_pieces(out_text, err_text, result.output_order)) {
    prefixer.feed(stream, piece);
  }
  prefixer.finish();
}

void report_with_output(Console& console, const std::string& name, const TaskResult& result,
                        const TaskConfig& task, RunStats& stats, std::int32_t& exit_code,
                        const OutputChoice& output, bool captured, const std::string& prefix,
                        const std::optional<std::string>& reason) {
  const bool has_output =
      captured && (!result.captured_stdout.empty() || !result.captured_stderr.empty());
  // A tolerated failure does not fail the run, so with markers its output goes into a group below
  // and it gets no `::error` line.
  const bool fails_run = !result.success && !task.ignore_errors;
  auto replayed_note = [&] {
    if (has_output && result.replayed) {
      console.out("  " + console.paint("↳ output replayed from the cache", Style{.dimmed = true}) +
                  "\n");
    }
  };
  switch (output.mode) {
    case OutputMode::Failures:
    case OutputMode::Stream:
      report_task_result(console, name, result, task, stats, exit_code, captured, reason);
      return;
    case OutputMode::Prefixed:
      // Lines of a command that ran were printed as they came.
      report_task_result(console, name, result, task, stats, exit_code, false, reason);
      if (has_output && result.replayed) {
        replayed_note();
        print_prefixed_output(console, result, prefix);
      }
      return;
    case OutputMode::Grouped:
      break;
  }
  if (!output.ci_markers) {
    // The report prints a failure's output itself, while a success's follows below; passing plain
    // `captured` would show the latter twice.
    report_task_result(console, name, result, task, stats, exit_code, captured && !result.success,
                       reason);
    if (result.success && has_output) {
      replayed_note();
      print_task_output(console, result, OutputEnd::LineBreak);
    }
    return;
  }
  if (fails_run) {
    std::string how =
        result.timed_out ? std::string("timed out") : fmt::format("exit code {}", result.exit_code);
    // The title is a property and the rest is the message. Workflow commands escape the two by
    // different rules, so the helpers cannot be swapped.
    console.out("::error title=" + workflow_property("Task '" + display(name) + "' failed") +
                "::" + workflow_message(how) + "\n");
    report_task_result(console, name, result, task, stats, exit_code, captured, reason);
    return;
  }
  if (has_output) {
    console.out("::group::" + workflow_message(display(name)) +
                (result.replayed ? " (replayed from the cache)" : "") + "\n");
    print_task_output(console, result, OutputEnd::LineBreak);
    console.out("::endgroup::\n");
  }
  // `false` because the group above has already shown the output, a tolerated failure's too.
  report_task_result(console, name, result, task, stats, exit_code, false, reason);
}

}  // namespace vortan
