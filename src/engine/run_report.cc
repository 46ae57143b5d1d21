/*
 * Turns the record of a finished run into two texts, a JSON report and a Markdown summary, and
 * takes secret values out of command lines. Both formatters read the same RunReport and keep no
 * state; the small helpers ahead of them shape times, table cells and status words. Neither
 * formatter redacts: the JSON report writes each task's command as it stands, so a command has to
 * go through redact_secrets before it is stored in the report. input_env_secrets gathers the
 * environment values for that step.
 */
#include "engine/run_report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "util/json.h"

namespace vortan {

namespace {

// The cast cuts toward zero rather than rounding, so 1,999,999 ns gives 1.
std::int64_t milliseconds(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

std::string iso_time(std::chrono::system_clock::time_point when) {
  // The time is split into whole seconds, which the calendar format prints, and the milliseconds
  // left over: 1,700,000,000,123 ms gives 1,700,000,000 s and 123. The padding to three digits
  // matters, since 7 ms must read ".007" and not ".7".
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), millis);
}

// A table cell: no line break or bar may end it early.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      // Each character is replaced on its own, so a "\r\n" pair becomes two spaces.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The status column: the report's status names, but a task stopped by its
// time limit says so rather than "failed".
std::string_view step_status(const TaskOutcome& task) {
  // The flag changes the wording for these two statuses only; with any other status the plain name
  // is used. The JSON report does not come through here, so a timed-out task is "failed" or
  // "warned" there.
  if (task.timed_out && (task.status == TaskStatus::Failed || task.status == TaskStatus::Warned)) {
    return task.status == TaskStatus::Failed ? "timed out" : "warned (timed out)";
  }
  return task_status_name(task.status);
}

}  // namespace

std::string format_run_report(const RunReport& report) {
  JsonWriter json;
  json.begin_object()
      .key("version")
      .string(VORTAN_VERSION)
      .key("start")
      .string(iso_time(report.start))
      .key("duration_ms")
      .integer(milliseconds(report.duration))
      .key("exit_status")
      .integer(report.exit_status)
      .key("interrupted")
      .boolean(report.interrupted)
      .key("tasks")
      .begin_array();
  for (const TaskOutcome& task : report.tasks) {
    json.begin_object().key("name").string(task.name).key("status").string(
        task_status_name(task.status));
    // The key is written before the value is looked at, so it is present for every task and null
    // stands for "unknown", which a reader can tell from a real exit code of 0.
    json.key("exit_code");
    if (task.exit_code) {
      json.integer(*task.exit_code);
    } else {
      json.null();
    }
    json.key("duration_ms");
    if (task.duration) {
      json.integer(milliseconds(*task.duration));
    } else {
      json.null();
    }
    json.key("reason")
        .optional_string(task.reason)
        .key("command")
        .optional_string(task.command)
        .key("cache_key")
        .optional_string(task.cache_key)
        .key("start_ms");
    if (task.started) {
      // Clamped at zero: a task whose start was read 3 ms before clock_start is reported as 0, not
      // -3.
      json.integer(milliseconds(std::max(std::chrono::nanoseconds(0),
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             *task.started - report.clock_start))));
    } else {
      json.null();
    }
    json.key("worker");
    if (task.worker) {
      json.integer(static_cast<std::int64_t>(*task.worker));
    } else {
      json.null();
    }
    // Unlike the fields above, this key is left out altogether when the task has no audit. An
    // audit that found nothing still writes the object, with three empty arrays.
    if (task.audit) {
      auto list = [&](const char* key, const std::vector<std::string>& paths) {
        json.key(key).begin_array();
        for (const std::string& path : paths) {
          json.string(path);
        }
        json.end_array();
      };
      json.key("audit").begin_object();
      list("unselected_reads", task.audit->unselected_reads);
      list("outside_writes", task.audit->outside_writes);
      list("untraceable", task.audit->untraceable);
      json.end_object();
    }
    json.end_object();
  }
  json.end_array().end_object();
  return json.text();
}

std::string format_step_summary(const RunReport& report) {
  // The exit status is asked first, so the interrupted flag only chooses between the two headings
  // of a nonzero status.
  std::string text = report.exit_status == 0 ? "### ✅ vortan run passed\n\n"
                     : report.interrupted    ? "### ⊘ vortan run interrupted\n\n"
                                             : "### ❌ vortan run failed\n\n";
  text += "| Task | Status | Duration | Cached |\n|---|---|---|---|\n";
  for (const TaskOutcome& task : report.tasks) {
    const bool cached = task.status == TaskStatus::Cached || task.status == TaskStatus::Restored;
    // A cached task ran nothing: no time rather than a lookup's fraction.
    const bool timed = task.duration && !cached;
    text +=
        fmt::format("| {} | {} | {} | {} |\n", cell(task.name), step_status(task),
                    timed ? format_duration(*task.duration) : "–",
                    cached ? (task.status == TaskStatus::Restored ? "yes (remote)" : "yes") : "no");
  }
  // What the audit named, each list whole.
  bool audit_table = false;
  // A second pass over the tasks, because a Markdown table must be finished before the next one
  // begins. The heading is written on the first task with findings, so a run without any gets no
  // empty table.
  for (const TaskOutcome& task : report.tasks) {
    if (!task.audit || task.audit->empty()) {
      continue;
    }
    if (!audit_table) {
      text +=
          "\n**Audit**\n\n| Task | Read outside its inputs | Wrote outside its outputs | "
          "Cannot be traced |\n|---|---|---|---|\n";
      audit_table = true;
    }
    auto joined = [](const std::vector<std::string>& paths) {
      // The paths are joined first and escaped afterwards, so a bar in any path is covered by the
      // one call.
      return paths.empty() ? std::string("–") : cell(fmt::format("{}", fmt::join(paths, ", ")));
    };
    text += fmt::format("| {} | {} | {} | {} |\n", cell(task.name),
                        joined(task.audit->unselected_reads), joined(task.audit->outside_writes),
                        joined(task.audit->untraceable));
  }
  text += fmt::format("\nTotal: {}", format_duration(report.duration));
  if (!report.critical_path.names.empty()) {
    text +=
        fmt::format("\n\n**Critical path** ({}):", format_duration(report.critical_path.length));
    text += "\n\n";
    for (std::size_t i = 0; i < report.critical_path.names.size(); ++i) {
      const std::string& name = report.critical_path.names[i];
      // The critical path holds names only, so the time comes from the task of the same name. A
      // name without a matching task, or with no duration or a zero one, is still listed, just
      // without the brackets.
      auto found = std::find_if(report.tasks.begin(), report.tasks.end(),
                                [&](const TaskOutcome& task) { return task.name == name; });
      text += fmt::format("{}. {}", i + 1, cell(name));
      if (found != report.tasks.end() && found->duration && found->duration->count() > 0) {
        text += fmt::format(" ({})", format_duration(*found->duration));
      }
      text += "\n";
    }
  } else {
    text += "\n";
  }
  // With the newline already written by either branch, the text ends in a blank line.
  return text + "\n";
}

std::string redact_secrets(std::string command, const std::vector<std::string>& secrets) {
  std::vector<std::string> longest_first = secrets;
  // Longer secrets go first because one may begin with another: with "abcd" and "abcdef",
  // replacing the shorter first would turn "abcdef" into "***ef" and leave its tail readable.
  std::sort(longest_first.begin(), longest_first.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : longest_first) {
    // Very short values would blot out ordinary text, such as the 1 in "pytest -n 1". The limit
    // also keeps out the empty string, which is found at every position and would make the loop
    // below insert stars without end.
    if (secret.size() < 4) {
      continue;
    }
    // The search resumes behind the three stars just written, so a pass never matches inside its
    // own replacement.
    for (std::size_t at = command.find(secret); at != std::string::npos;
         at = command.find(secret, at + 3)) {
      command.replace(at, secret.size(), "***");
    }
  }
  return command;
}

std::vector<std::string> input_env_secrets(const std::map<std::string, TaskConfig>& tasks,
                                           const platform::Env& env) {
  std::vector<std::string> values;
  for (const auto& [name, task] : tasks) {
    for (const std::string& variable : task.input_env) {
      // Unset and empty variables add nothing. A variable named by two tasks adds its value twice,
      // as the list is not made unique.
      if (auto found = env.find(variable); found != env.end() && !found->second.empty()) {
        values.push_back(found->second);
      }
    }
  }
  return values;
}

}  // namespace vortan
