#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "platform/files.h"

namespace vortan {

// A large project file's parsed configuration, kept in `.vortan/config` so
// that the next command need not parse the file again: parsing is most of
// what a run of thousands of cached tasks costs. The entry holds the key it
// was made under and the records; it serves only a reader that computes the
// same key.

// Project files smaller than this are always parsed: reading the entry
// would cost about what parsing them does.
inline constexpr std::size_t k_parsed_config_threshold = std::size_t{32} << 10;

// The key of `text`'s parse as the project file `label` of kind `kind`: this
// build's version, the kind, the label, the file's identity (device, inode,
// size, mode, modification and change times), that of the running program
// and the SHA-256 of the file's content. The file's identity ties an entry to
// the one file on this machine it was made from, so that an entry brought in
// from elsewhere (a restored CI cache, a copied project) never stands in for
// a file it was not made from, even with the same content; the program's, so
// that a rebuilt or reinstalled vortan, whose parse may differ even under the
// same version, never takes an entry an earlier one made. Errors: the
// digest's.
Result<std::string> parsed_config_key(std::string_view text, ConfigSource::Kind kind,
                                      std::string_view label, const platform::FileStat& identity,
                                      const platform::FileStat& program);

// The entry for `config` under `key`.
std::string format_parsed_config(std::string_view key, const Config& config);

// The configuration `entry` holds when it was made under `key`; nothing when
// it was made under another key or is not an entry in every byte (damaged,
// cut short, another version's layout).
std::optional<Config> read_parsed_config(std::string_view entry, std::string_view key);

}  // namespace vortan
