#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// Parses `text`, the contents of the file called `label` in messages, into a
// `Config`: the whole document for `Standalone`, the value of `tool.vortan`
// for `Pyproject`. Never throws and never crashes on hostile input. Errors:
// "stream did not contain valid UTF-8"; TOML syntax errors ("TOML parse
// error at line L, column C in <label>: ..."), including nesting too deep to
// parse safely; schema errors ("missing field `cmd`", "invalid type: ...",
// "invalid value: ...") followed by the key and its position; and the
// missing [tool.vortan] user error. Pure: usable by tests and fuzzers.
Result<Config> parse_config_text(std::string_view text, ConfigSource::Kind kind,
                                 std::string_view label);

// The names of every key a task table may hold, in the order the
// documentation lists them; anything else is reported as unknown. Pure.
const std::vector<std::string>& task_key_names();

// The keys the top level of a configuration may hold (`tasks`, `vars`,
// `cache`), and those of its `[cache]` table; the schema for editors lists
// the same. Pure.
const std::vector<std::string>& top_level_key_names();
const std::vector<std::string>& cache_key_names();

// The `[cache]` table of `text`, a standalone configuration file such as the
// per-user one, whether or not it has tasks: empty when it has none, nothing
// when the text does not parse or the table is malformed. Pure.
std::optional<CacheConfig> parse_cache_section(std::string_view text);

// Whether `text`, the contents of a pyproject.toml, has a `tool` table that
// holds a `vortan` key; nothing for text that is not UTF-8 or does not parse.
// Pure.
std::optional<bool> pyproject_configures_vortan(std::string_view text);

// What a pyproject.toml says about its project: `[project] name` (else
// `[tool.poetry] name`) and `[project] requires-python`, each empty when
// absent or when the text is not UTF-8 or does not parse. Pure.
struct PyprojectProject {
  std::string name;
  std::string requires_python;
};
PyprojectProject pyproject_project(std::string_view text);

}  // namespace vortan
