/*
 * Turns the tracer's line-based report into a summary of path uses and of programs that ran
 * untraced. Each line is split and unescaped, then either updates its process's record of starts
 * and announcements or sets a flag on one normalised path. Starts are compared with announcements
 * only after the last line, since a spawn may be reported late and an exec's outcome shows only in
 * later lines. Damaged lines are counted and skipped, so the rest of the report still counts.
 */
#include "platform/trace_report.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vortan::platform {

std::string lexically_normal(std::string_view path) {
  // A stack of views into `path`, so ".." drops the part before it: "/a/b/../c" grows to a, b,
  // shrinks to a and ends as a, c.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    std::string_view part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

namespace {

// Gives nullopt for a backslash at the end or before anything but a backslash or "n"; the caller
// counts that as a damaged line.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size()) {
      return std::nullopt;
    }
    char next = text[++i];
    if (next == '\\') {
      out += '\\';
    } else if (next == 'n') {
      out += '\n';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The program starts and tracer announcements of one process, in order.
struct ProcessImages {
  std::vector<std::string> started;  // the spawned image first, then execs
  bool spawned = false;
  std::optional<std::string> pending_exec;  // an exec not yet known to succeed
  // Matching goes by count, not by name: the first `announced` entries of `started` are taken as
  // traced. An exec of /usr/bin/python3 may therefore be announced as /usr/bin/python3.11.
  std::size_t announced = 0;
};

// Counts a pending exec as a start. Called once a later exec, an announcement or the end of the
// report shows that no failure line is coming for it.
void settle_exec(ProcessImages& process) {
  if (process.pending_exec) {
    process.started.push_back(std::move(*process.pending_exec));
    process.pending_exec.reset();
  }
}

}  // namespace

TraceSummary read_trace_report(std::string_view report, const std::string& root_program) {
  TraceSummary summary;
  std::map<pid_t, ProcessImages> processes;
  // The first process's own line, "P <pid> ...", comes before any other.
  pid_t root_pid = 0;
  // With an empty report the pid stays 0, and `root_program`, filed there without an announcement,
  // ends up untraceable.
  if (report.starts_with("P ")) {
    std::size_t space = report.find(' ', 2);
    std::string_view digits = report.substr(2, space == std::string_view::npos ? 0 : space - 2);
    std::from_chars(digits.data(), digits.data() + digits.size(), root_pid);
  }
  processes[root_pid].started.push_back(root_program);
  processes[root_pid].spawned = true;

  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string_view::npos) {
      ++summary.damaged_lines;  // a last line cut short
      break;
    }
    std::string_view line = report.substr(at, end - at);
    at = end + 1;
    // "<kind> <pid> <path>"
    std::size_t space = line.find(' ', 2);
    pid_t pid = 0;
    if (line.size() < 4 || line[1] != ' ' || space == std::string_view::npos ||
        std::from_chars(line.data() + 2, line.data() + space, pid).ec != std::errc() ||
        line.data() + 2 == line.data() + space) {
      ++summary.damaged_lines;
      continue;
    }
    char kind = line[0];
    auto text = unescape(line.substr(space + 1));
    if (!text) {
      ++summary.damaged_lines;
      continue;
    }
    if (kind == 'X' || kind == 'Y' || kind == 'P') {
      if (!text->empty() && text->front() == '/') {
        *text = lexically_normal(*text);
      }
    }
    ProcessImages& process = processes[pid];
    switch (kind) {
      case 'X':
        settle_exec(process);  // an earlier exec that neither failed nor ran
        process.pending_exec = *text;
        continue;
      case 'F':
        process.pending_exec.reset();
        continue;
      case 'Y':
        // The parent reports a spawned child after the spawn returns, maybe
        // after the child announced itself: its image goes first.
        if (!process.spawned) {
          process.started.insert(process.started.begin(), *text);
          process.spawned = true;
        }
        continue;
      case 'P':
        settle_exec(process);
        ++process.announced;
        continue;
      default:
        break;
    }
    if (std::string_view("RWDKLMS").find(kind) == std::string_view::npos || text->empty() ||
        text->front() != '/') {
      ++summary.damaged_lines;
      continue;
    }
    // Looked up before the `[]` below, which creates the entry and would make every path seem
    // known.
    bool first = summary.paths.find(lexically_normal(*text)) == summary.paths.end();
    PathUse& use = summary.paths[lexically_normal(*text)];
    bool changes = false;
    switch (kind) {
      case 'R':
        use.read = true;
        break;
      case 'W':
        use.written = true;
        changes = true;
        break;
      case 'D':
        use.removed = true;
        changes = true;
        break;
      case 'K':
        use.made_directory = true;
        changes = true;
        break;
      case 'L':
        use.listed = true;
        break;
      case 'M':
        use.probed_missing = true;
        break;
      case 'S':
        use.probed_present = true;
        break;
      default:
        break;
    }
    // Any earlier path line counts as the first use, probes included: M then W leaves this false,
    // W then R sets it.
    if (first && changes) {
      use.changed_first = true;
    }
  }

  for (auto& [pid, process] : processes) {
    settle_exec(process);
    // `announced` can exceed the number of starts, as after a lone P line for a pid other than the
    // root's; nothing is left over then.
    for (std::size_t i = process.announced; i < process.started.size(); ++i) {
      const std::string& program = process.started[i];
      if (std::find(summary.untraceable.begin(), summary.untraceable.end(), program) ==
          summary.untraceable.end()) {
        summary.untraceable.push_back(program);
      }
    }
  }
  return summary;
}

}  // namespace vortan::platform
