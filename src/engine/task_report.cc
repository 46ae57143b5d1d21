#include "engine/task_report.h"

#include <fmt/format.h>

#include "util/utf8.h"
#include "util/display_text.h"

namespace vortan {

namespace {

constexpr std::string_view k_warning_label = "\U000F11CE Warning:";

}  // namespace

void report_task_result(Console& console, const std::string& task_name, const TaskResult& result,
                        const TaskConfig& task, RunStats& stats, std::int32_t& exit_code,
                        bool parallel) {
  const std::string name = display(task_name);
  if (result.success) {
    std::string label;
    if (result.cached) {
      ++stats.cached;
      label = console.paint("cached", Style{.dimmed = true});
    } else {
      ++stats.succeeded;
      label = console.paint("ok", Style{.colour = Colour::Green});
    }
    console.out(console.paint("✔", Style{.colour = Colour::Green, .bold = true}) + " " + name +
                " (" + label + ")\n");
    return;
  }
  if (task.ignore_errors) {
    ++stats.warned;
    console.out(console.paint(k_warning_label, Style{.colour = Colour::Yellow, .bold = true}) +
                " Task '" + name + "' failed (ignored).\n");
    return;
  }
  ++stats.failed;
  exit_code = result.exit_code;
  console.out(fmt::format("{} {} (exit code {})\n",
                          console.paint("✗", Style{.colour = Colour::Red, .bold = true}), name,
                          result.exit_code));
  // In a sequential run the command wrote straight to the terminal, so only
  // captured output is shown here.
  if (parallel) {
    if (!result.captured_stdout.empty()) {
      console.out(lossy_utf8(result.captured_stdout) + "\n");
    }
    if (!result.captured_stderr.empty()) {
      console.err(lossy_utf8(result.captured_stderr) + "\n");
    }
  }
  if (task.hint) {
    console.out("\n" + console.paint("💡", Style{.colour = Colour::Yellow}) + " " +
                console.paint("Tip for", Style{.colour = Colour::Blue, .bold = true}) + " '" +
                console.paint(name, Style{.colour = Colour::Yellow}) + "' suggested fix:\n" +
                "   " + console.paint(display(*task.hint), Style{.colour = Colour::Cyan, .italic = true}) +
                "\n\n");
  }
}

}  // namespace vortan
