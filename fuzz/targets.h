#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vortan::fuzz {

// Each target takes arbitrary bytes, feeds them to one parser or compiler that
// reads outside input, and checks a property of the result. A violated
// property aborts, which both libFuzzer and the corpus test report.
using Target = int (*)(const std::uint8_t* data, std::size_t size);

struct NamedTarget {
  const char* name;  // also the corpus directory under fuzz/corpus/
  Target run;
};

// Configuration text (standalone and embedded forms) → Config or error; a
// config that loads re-serialises to text that loads the same.
int config_target(const std::uint8_t* data, std::size_t size);
// `.env` text → entries; the entries written back in quoted form parse the same.
int dotenv_target(const std::uint8_t* data, std::size_t size);
// Command interpolation: the identity on text without "${"; never more than
// one pass of expansion.
int interpolate_target(const std::uint8_t* data, std::size_t size);
// First line a glob pattern, further lines paths: a pattern that compiles
// matches without failing; a pattern without metacharacters matches itself.
int glob_target(const std::uint8_t* data, std::size_t size);
// Ignore-file text: every line parses or is skipped; checking paths never fails.
int gitignore_target(const std::uint8_t* data, std::size_t size);
// Bytes split at NUL into arguments → Cli or usage error; words after "--"
// reach `run`'s extra arguments verbatim.
int cli_target(const std::uint8_t* data, std::size_t size);
// A remote cache's action entry (JSON) → entry or nothing; an entry read
// names only safe relative paths and hex digests, and written back it reads
// the same.
int action_entry_target(const std::uint8_t* data, std::size_t size);

// A tree object (one directory of a shared output tree) → object or nothing;
// an object read names only plain, ordered, distinct entries, and written
// back it reads the same.
int tree_object_target(const std::uint8_t* data, std::size_t size);

const std::vector<NamedTarget>& all_targets();

}  // namespace vortan::fuzz
