/*
 * Collects output in memory up to k_memory_limit, puts the rest in a spill file created on first
 * overflow, and replays the memory part before the file to keep the original order.
 */
#include "runner/captured_output.h"

#include <algorithm>
#include <vector>

namespace vortan {

Status CapturedOutput::append(std::string_view bytes) {
  // Once a spill exists, memory takes no more bytes, so it stays the exact beginning of the
  // output. A piece crossing the limit is split between both.
  if (!spill_) {
    std::size_t room = memory_.size() < k_memory_limit ? k_memory_limit - memory_.size() : 0;
    std::size_t kept = std::min(room, bytes.size());
    memory_.append(bytes.substr(0, kept));
    bytes.remove_prefix(kept);
    if (bytes.empty()) {
      return ok();
    }
    TRY_ASSIGN(platform::SpillFile file, platform::SpillFile::create());
    spill_ = std::make_shared<platform::SpillFile>(std::move(file));
  }
  return spill_->append(bytes);
}

std::uint64_t CapturedOutput::size() const {
  return memory_.size() + (spill_ ? spill_->size() : 0);
}

Status CapturedOutput::for_each_piece(const std::function<void(std::string_view)>& sink) const {
  if (!memory_.empty()) {
    sink(memory_);
  }
  if (!spill_ || spill_->size() == 0) {
    return ok();
  }
  std::vector<char> buffer(k_read_piece);
  return spill_->read_in_pieces(buffer, sink);
}

std::string CapturedOutput::text() const {
  std::string all;
  (void)for_each_piece([&](std::string_view piece) { all.append(piece); });
  return all;
}

}  // namespace vortan
