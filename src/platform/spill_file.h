#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

// An unlinked temporary file in the system temporary directory ($TMPDIR, else
// /tmp): bytes appended to it leave memory, and nothing remains on disk once
// it is closed, whatever way the process ends. Owned by one thread at a time.
class SpillFile {
 public:
  // A new, empty file. The OS error when none can be created.
  static Result<SpillFile> create();

  SpillFile(SpillFile&& other) noexcept;
  SpillFile& operator=(SpillFile&& other) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // Appends `bytes` at the end; the OS error of a write that fails (a full
  // disk), after which the file holds a prefix of what was appended.
  Status append(std::string_view bytes);

  // How many bytes the file holds.
  std::uint64_t size() const { return size_; }

  // Feeds the whole content to `sink` from the start, in pieces of at most
  // `buffer.size()` bytes, so the file never sits in memory whole. The OS
  // error of a read.
  Status read_in_pieces(std::vector<char>& buffer,
                        const std::function<void(std::string_view)>& sink) const;

 private:
  explicit SpillFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace vortan::platform
