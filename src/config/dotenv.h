#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vortan {

// Where a `.env` text stops making sense.
struct DotenvSyntaxError {
  std::size_t line = 0;  // 1-based line on which the faulty entry starts
  std::string message;

  bool operator==(const DotenvSyntaxError&) const = default;
};

// The entries of a `.env` text in file order, up to the first malformed one.
struct DotenvParse {
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<DotenvSyntaxError> error;  // set when parsing stopped early
};

// Parses `.env` text. Accepted:
//   # comment lines and blank lines
//   KEY=value             unquoted: trimmed, cut at " #" (an inline comment)
//   export KEY=value      the `export ` prefix is ignored
//   KEY='literal'         nothing is interpreted; may span lines
//   KEY="text"            \n \r \t \" \\ \$ are escapes; may span lines
// Keys are letters, digits, `_` and `.`, not starting with a digit. Any byte
// sequence is accepted as input; it never reads out of bounds.
DotenvParse parse_dotenv(std::string_view text);

// The first regular file named `.env` in `start` or one of its parents, the
// search ending after `stop` (the project root; pass `start` to look in it
// alone). A `stop` that is not `start` or above it does not stop the search.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start,
                                                 const std::filesystem::path& stop);

// What loading a `.env` file did.
struct DotenvLoad {
  std::filesystem::path path;                // the file read
  std::optional<DotenvSyntaxError> stopped;  // the malformed entry loading stopped at
  // The remote cache's and the OpenTelemetry exporter's variables the file
  // tried to set, each name once in file order; they were skipped.
  std::vector<std::string> refused;
};

// Finds the nearest `.env` from `start` up to `stop` (`find_dotenv`), reads it and sets each
// variable it defines that is not set in the process environment yet. On a malformed line the
// variables before it stay set and the load reports where it stopped. The
// remote cache's variables (`is_remote_variable`) are never set from the
// file: where credentials go, and whether results are uploaded, is the
// user's to say, not the project's. Errors: no file found, the file cannot be read. Main thread
// only, before other threads read the environment.
Result<DotenvLoad> load_dotenv(const std::filesystem::path& start,
                               const std::filesystem::path& stop);

}  // namespace vortan
