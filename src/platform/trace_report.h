#pragma once

#include <sys/types.h>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::platform {

// How a traced command used one path (absolute, lexically normal).
struct PathUse {
  bool read = false;            // opened for reading (or loaded)
  bool written = false;         // opened for writing, created, renamed to
  bool removed = false;         // unlinked, renamed away, directory removed
  bool made_directory = false;  // mkdir
  bool listed = false;          // a directory opened for listing
  bool probed_missing = false;  // looked for and not found
  bool probed_present = false;  // stat or access that found it
  // The command's first use of the path changed it (written, removed or
  // made): what it read there afterwards was its own.
  bool changed_first = false;

  bool operator==(const PathUse&) const = default;
};

// What one traced command did, read from its report.
struct TraceSummary {
  std::map<std::string, PathUse> paths;
  // Programs started that never loaded the tracer (statically linked,
  // set-user-ID, started with the environment cleared, ...), each once, in
  // the order they started: what they did is unknown.
  std::vector<std::string> untraceable;
  // Lines that could not be read (a report cut short by a full disk).
  std::size_t damaged_lines = 0;
};

// Reads a report the tracer wrote for a command started as `root_program`.
// The command's first process announces itself on the report's first line;
// a report that does not start so means the tracer never loaded there. A
// program's start is matched with
// the tracer's own announcement from the new image, per process and in
// order: a start with none is untraceable. A "\\" and "\n" in a path are
// unescaped; "." and ".." are resolved lexically. Pure.
TraceSummary read_trace_report(std::string_view report, const std::string& root_program);

// `path` with "." components, empty components and ".." resolved lexically
// (".." at the root stays at the root). `path` is absolute. Pure.
std::string lexically_normal(std::string_view path);

}  // namespace vortan::platform
