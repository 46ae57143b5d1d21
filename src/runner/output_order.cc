/*
 * Cuts the two captured streams into views that follow the recorded arrival order; the views point
 * into the caller's bytes, which must outlive them.
 */
#include "runner/output_order.h"

#include <cstdint>

namespace vortan {

std::vector<std::pair<OutputStream, std::string_view>> ordered_pieces(
    std::string_view out, std::string_view err, const std::vector<OutputChunk>& order) {
  std::vector<std::pair<OutputStream, std::string_view>> pieces;
  std::uint64_t out_total = 0;
  std::uint64_t err_total = 0;
  for (const OutputChunk& chunk : order) {
    (chunk.stream == OutputStream::Stdout ? out_total : err_total) += chunk.size;
  }
  if (out_total != out.size() || err_total != err.size()) {
    if (!out.empty()) {
      pieces.emplace_back(OutputStream::Stdout, out);
    }
    if (!err.empty()) {
      pieces.emplace_back(OutputStream::Stderr, err);
    }
    return pieces;
  }
  for (const OutputChunk& chunk : order) {
    // A reference to the parameter itself, so each cut advances that stream: "abcde" with chunks
    // of 2 and 3 gives "ab", then "cde".
    std::string_view& rest = chunk.stream == OutputStream::Stdout ? out : err;
    pieces.emplace_back(chunk.stream, rest.substr(0, chunk.size));
    rest.remove_prefix(chunk.size);
  }
  return pieces;
}

}  // namespace vortan
