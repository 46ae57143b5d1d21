#include "engine/task_report.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "engine/task_output.h"
#include "util/display_text.h"
#include "util/utf8.h"

namespace vortan {

namespace {

constexpr std::string_view k_warning_label = "⚠ Warning:";

// The task's hint, if it has one, as a failure shows it.
void print_hint(Console& console, const std::string& name, const TaskConfig& task) {
  if (task.hint) {
    console.out(
        "\n" + console.paint("💡", Style{.colour = Colour::Yellow}) + " " +
        console.paint("Tip for", Style{.colour = Colour::Blue, .bold = true}) + " '" +
        console.paint(name, Style{.colour = Colour::Yellow}) + "' suggested fix:\n" + "   " +
        console.paint(display(*task.hint), Style{.colour = Colour::Cyan, .italic = true}) + "\n\n");
  }
}

}  // namespace

void report_task_result(Console& console, const std::string& task_name, const TaskResult& result,
                        const TaskConfig& task, RunStats& stats, std::int32_t& exit_code,
                        bool parallel, const std::optional<std::string>& reason) {
  // Why the task ran belongs to its line: a failure's output and hint come
  // after it.
  auto print_reason = [&] {
    if (reason) {
      report_reason(console, *reason);
    }
  };
  const std::string name = display(task_name);
  if (result.output_lost) {
    console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) + " Output of '" + name +
                "' was cut short: " + display(*result.output_lost) + "\n");
  }
  if (result.success) {
    std::string label;
    if (result.cached) {
      ++stats.cached;
      label = console.paint("cached", Style{.dimmed = true});
    } else {
      ++stats.succeeded;
      label = console.paint("ok", Style{.colour = Colour::Green});
    }
    // The report line is the same for every cached task, wherever the result
    // came from; where it came from is a note of its own below it.
    std::string note;
    if (result.from_remote) {
      note = "  " + console.paint("↳ restored from the remote cache", Style{.dimmed = true}) + "\n";
    }
    console.out(console.paint("✔", Style{.colour = Colour::Green, .bold = true}) + " " + name +
                " (" + label + ")\n" + note);
    print_reason();
    return;
  }
  if (task.ignore_errors) {
    ++stats.warned;
    console.out(console.paint(k_warning_label, Style{.colour = Colour::Yellow, .bold = true}) +
                " Task '" + name + "' failed (ignored).\n");
    print_reason();
    // A tolerated failure is still one the user may want to fix: its output
    // and hint are shown as a failure's are.
    if (parallel) {
      print_task_output(console, result, OutputEnd::BlankLine);
    }
    print_hint(console, name, task);
    return;
  }
  ++stats.failed;
  stats.failures.push_back(task_name);
  if (exit_code == 0) {
    exit_code = result.exit_code;
  }
  std::string how = fmt::format("exit code {}", result.exit_code);
  if (result.timed_out && task.timeout) {
    how = fmt::format("timed out after {:g}s", static_cast<double>(task.timeout->count()) / 1000);
  }
  console.out(fmt::format(
      "{} {} ({})\n", console.paint("✗", Style{.colour = Colour::Red, .bold = true}), name, how));
  print_reason();
  // In a sequential run the command wrote straight to the terminal, so only
  // captured output is shown here.
  if (parallel) {
    print_task_output(console, result, OutputEnd::BlankLine);
  }
  print_hint(console, name, task);
}

void report_reason(Console& console, const std::string& reason) {
  console.out(console.paint("  ↳ " + display(reason), Style{.dimmed = true}) + "\n");
}

void report_cancelled(Console& console, const std::string& name) {
  console.out(console.paint("⊘", Style{.colour = Colour::Yellow, .bold = true}) + " " +
              display(name) + " (" + console.paint("cancelled", Style{.dimmed = true}) + ")\n");
}

void report_not_run(Console& console, const std::string& name) {
  console.out(console.paint("⊘", Style{.colour = Colour::Yellow, .bold = true}) + " " +
              display(name) + " (" +
              console.paint("not run: a dependency failed", Style{.dimmed = true}) + ")\n");
}

void report_not_affected(Console& console, const std::string& name) {
  console.out(console.paint("⊘", Style{.colour = Colour::Yellow, .bold = true}) + " " +
              display(name) + " (" + console.paint("not affected", Style{.dimmed = true}) + ")\n");
}

void report_remote_cache_failure(Console& console, const std::string& reason) {
  console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) +
              " Remote cache unavailable: " + display(reason) + "\n");
}

void report_audit(Console& console, const std::string& task, const AuditFindings& findings,
                  bool strict) {
  const std::string_view sign = "⚠";
  for (const std::string& line : audit_lines(display(task), findings)) {
    console.out(console.paint(std::string(sign), Style{.colour = Colour::Yellow}) +
                display(line.substr(sign.size())) + "\n");
  }
  if (strict && !findings.empty()) {
    console.out(console.paint("✗", Style{.colour = Colour::Red}) + " " + display(task) +
                " failed the audit: --audit=strict keeps its result out of the cache\n");
  }
}

void report_cache_warning(Console& console, const std::string& text) {
  console.err(console.paint("⚠", Style{.colour = Colour::Yellow}) + " " + display(text) + "\n");
}

}  // namespace vortan
