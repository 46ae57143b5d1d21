#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::testing {

// A small terminal model for tests: it applies printed text and the cursor
// and erase sequences the program uses, so a test can check what a user
// would see rather than the raw bytes. Rows grow downward without limit;
// lines wrap at `columns` as a terminal with automatic margins does.
// Understood: printable UTF-8, CR, LF (as CR LF), BS, and CSI A B C D G K J;
// colours and other sequences are skipped.
class Screen {
 public:
  explicit Screen(std::size_t columns = 80) : columns_(columns) {}

  void feed(std::string_view bytes);

  // The rows, trailing blanks removed, without empty rows at the end.
  std::vector<std::string> lines() const;
  // `lines()` joined with line breaks.
  std::string text() const;

 private:
  void put(std::string cell, std::size_t width);
  void apply_csi(std::string_view params, char final_byte);
  std::vector<std::string>& row();

  std::size_t columns_;
  std::vector<std::vector<std::string>> cells_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool pending_wrap_ = false;
  std::string pending_;  // an unfinished escape sequence or UTF-8 character
};

}  // namespace vortan::testing
