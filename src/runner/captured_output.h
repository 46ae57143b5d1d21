#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/spill_file.h"

namespace vortan {

// The raw bytes a command wrote to one stream. The first `k_memory_limit`
// bytes stay in memory; the rest goes to an unlinked temporary file, so that a
// command printing gigabytes costs disk, not memory. Copies share the file,
// which disappears with the last of them: a result dropped unread (a success)
// never reads it back. Owned by one thread at a time.
class CapturedOutput {
 public:
  static constexpr std::size_t k_memory_limit = std::size_t{4} << 20;

  CapturedOutput() = default;
  // `text` held in memory whatever its length (results made up in tests).
  CapturedOutput(std::string text) : memory_(std::move(text)) {}  // NOLINT: implicit
  CapturedOutput(const char* text) : memory_(text) {}             // NOLINT: implicit

  // Adds `bytes` at the end. The OS error when the temporary file cannot be
  // created or written; what was kept until then stays.
  Status append(std::string_view bytes);

  bool empty() const { return size() == 0; }
  std::uint64_t size() const;

  // Feeds every byte in order to `sink`: the part in memory in one piece,
  // then the file in pieces of at most `k_read_piece` bytes. The OS error of
  // a read of the file.
  static constexpr std::size_t k_read_piece = std::size_t{1} << 20;
  Status for_each_piece(const std::function<void(std::string_view)>& sink) const;

  // All the bytes in one string; for output known to be small, and tests.
  std::string text() const;

 private:
  std::string memory_;
  std::shared_ptr<platform::SpillFile> spill_;
};

}  // namespace vortan
