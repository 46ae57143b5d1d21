#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/fingerprint.h"
#include "cache/miss_reason.h"
#include "platform/files.h"

namespace vortan {

// Each input file's content digest as far as it is known; empty when not.
using DigestOf = std::function<std::string(const std::string& relative)>;

// The list of input files a task's last stored success used, kept beside its
// record (`<task>.inputs`) so that a later run can say which files came,
// went or changed: a version line naming `key` (the files' content and
// paths digests, "-" when empty), then for each file its digest (or "-")
// and its path, length-prefixed, one a line, in fingerprint order.
std::string format_input_list(const InputFingerprint& fingerprint, const DigestOf& digest_of = {},
                              const std::string& key = {});

// The files of a list written by `format_input_list` (an unknown digest
// empty); nothing when it is truncated, corrupt or of another version.
std::optional<std::vector<FileDigest>> parse_input_list(std::string_view text);

// The files of `fingerprint` with their digests from `digest_of`.
std::vector<FileDigest> input_files(const InputFingerprint& fingerprint, const DigestOf& digest_of);

// The lists one run has written, by the files and contents they describe:
// tasks whose inputs are the same files with the same contents (format,
// lint, typecheck and test over one `src/`) get one more name for the list
// an earlier task wrote, rather than megabytes of the same text again. Any
// thread.
class WrittenInputLists {
 public:
  // The list written for `key` (the files' content and paths digests), if
  // it is still where it was put and unchanged, linked in as `file`; false
  // when there is none to link.
  bool link_earlier(const std::string& key, const std::filesystem::path& file);
  // Notes that `file`, now as `stat` describes it, holds the list for `key`.
  void remember(const std::string& key, const std::filesystem::path& file,
                const platform::FileStat& stat);

 private:
  struct Written {
    std::filesystem::path file;
    platform::FileStat stat;
  };
  std::mutex mutex_;
  std::map<std::string, Written> by_key_;
};

// Replaces task `name`'s list below the project `root` with the files of
// `fingerprint`, written in pieces; a failure only loses the list. Given the
// content digest `content`, a list already there for the same files is left
// alone, one for the same paths is amended by a small delta beside it
// (`<list>-delta`) holding the lines that changed, and with `written`, a list
// (or delta) another task of the run wrote for them is shared instead of
// written again.
void store_input_list(const std::filesystem::path& root, std::string_view name,
                      const InputFingerprint& fingerprint, const DigestOf& digest_of = {},
                      WrittenInputLists* written = nullptr, const std::string& content = {});

// Task `name`'s list below `root`, amended by its delta; nothing when there
// is none to read, or when, given the key `expected` (content and paths
// digests) of the success it should describe, it describes other files.
std::optional<std::vector<FileDigest>> load_input_list(const std::filesystem::path& root,
                                                       std::string_view name,
                                                       std::string_view expected = {});

// The name of the list beside task `name`'s cache file (escaped as
// `cache_file_name`).
std::string input_list_name(std::string_view name);

}  // namespace vortan
