/*
 * Turns terminal output into a grid of cells. `feed` splits the bytes into controls, escape
 * sequences and characters and keeps an unfinished tail for the next call; `put` writes characters
 * and `apply_csi` moves the cursor or erases. Both go through `row`, which grows the grid so that
 * the cursor's row exists. An empty cell is the right half of a wide character, so joining a row's
 * cells gives its text.
 */
#include "testing/screen.h"

#include <algorithm>
#include <string>

#include "util/display_text.h"

namespace vortan::testing {

namespace {

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) {
    return 4;
  }
  if (lead >= 0xE0) {
    return 3;
  }
  if (lead >= 0xC0) {
    return 2;
  }
  return 1;
}

}  // namespace

std::vector<std::string>& Screen::row() {
  if (cells_.size() <= row_) {
    cells_.resize(row_ + 1);
  }
  auto& cells = cells_[row_];
  if (cells.size() < columns_) {
    cells.resize(columns_, " ");
  }
  return cells;
}

void Screen::put(std::string cell, std::size_t width) {
  if (width == 0) {
    // A combining mark joins the character before it.
    if (column_ > 0 || pending_wrap_) {
      auto& cells = row();
      // With a wrap pending the cursor still stands on the character just written, not after it.
      std::size_t at = pending_wrap_ ? column_ : column_ - 1;
      while (at > 0 && cells[at].empty()) {
        --at;
      }
      cells[at] += cell;
    }
    return;
  }
  // A wide character that would straddle the edge moves down whole: at column 3 of 4, 3 + 2 > 4.
  if (pending_wrap_ || column_ + width > columns_) {
    ++row_;
    column_ = 0;
    pending_wrap_ = false;
  }
  auto& cells = row();
  cells[column_] = std::move(cell);
  if (width == 2) {
    cells[column_ + 1] = "";
  }
  column_ += width;
  // The wrap waits for the next character, so a carriage return after a full row stays on that
  // row.
  if (column_ >= columns_) {
    column_ = columns_ - 1;
    pending_wrap_ = true;
  }
}

void Screen::apply_csi(std::string_view params, char final_byte) {
  if (!params.empty() && params[0] == '?') {
    return;  // private modes such as cursor visibility
  }
  std::size_t first = 0;
  bool given = false;
  for (char c : params) {
    if (c < '0' || c > '9') {
      break;
    }
    first = first * 10 + static_cast<std::size_t>(c - '0');
    given = true;
  }
  // Moves treat a missing or zero count as 1, while K and J read a missing one as 0.
  std::size_t count = given && first > 0 ? first : 1;
  pending_wrap_ = false;
  auto& cells = row();
  switch (final_byte) {
    case 'A':
      row_ = row_ >= count ? row_ - count : 0;
      break;
    case 'B':
      row_ += count;
      break;
    case 'C':
      column_ = std::min(column_ + count, columns_ - 1);
      break;
    case 'D':
      column_ = column_ >= count ? column_ - count : 0;
      break;
    case 'G':
      column_ = std::min(count - 1, columns_ - 1);
      break;
    case 'K': {
      std::size_t mode = given ? first : 0;
      // At column 2 of 80, K blanks cells 2 to 79, 1K cells 0 to 2 and 2K the whole row.
      std::size_t from = mode == 0 ? column_ : 0;
      std::size_t to = mode == 1 ? column_ + 1 : columns_;
      std::fill(cells.begin() + static_cast<long>(from), cells.begin() + static_cast<long>(to),
                " ");
      break;
    }
    case 'J': {
      std::size_t mode = given ? first : 0;
      if (mode == 2) {
        cells_.clear();
      } else {
        std::fill(cells.begin() + static_cast<long>(column_), cells.end(), " ");
        cells_.resize(std::min(cells_.size(), row_ + 1));
      }
      break;
    }
    default:
      break;
  }
}

void Screen::feed(std::string_view bytes) {
  std::string buffer = pending_ + std::string(bytes);
  pending_.clear();
  std::size_t i = 0;
  while (i < buffer.size()) {
    unsigned char c = static_cast<unsigned char>(buffer[i]);
    if (c == 0x1b) {
      if (i + 1 >= buffer.size()) {
        break;
      }
      if (buffer[i + 1] != '[') {
        i += 2;
        continue;
      }
      std::size_t end = i + 2;
      while (end < buffer.size() && (buffer[end] < 0x40 || buffer[end] > 0x7e)) {
        ++end;
      }
      if (end >= buffer.size()) {
        break;
      }
      apply_csi(std::string_view(buffer).substr(i + 2, end - i - 2), buffer[end]);
      i = end + 1;
      continue;
    }
    if (c == '\r') {
      column_ = 0;
      pending_wrap_ = false;
    } else if (c == '\n') {
      ++row_;
      column_ = 0;
      pending_wrap_ = false;
    } else if (c == '\b') {
      column_ = column_ > 0 ? column_ - 1 : 0;
      pending_wrap_ = false;
    } else if (c == '\t') {
      // Column 3 goes to 8 and column 8 to 16, but not past the last column.
      column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1);
    } else if (c >= 0x20 && c != 0x7f) {
      std::size_t length = utf8_length(c);
      if (i + length > buffer.size()) {
        break;
      }
      std::string cell = buffer.substr(i, length);
      put(cell, display_width(cell));
      i += length;
      continue;
    }
    ++i;
  }
  // After a break `i` is at the start of the unfinished piece; otherwise this is empty.
  pending_ = buffer.substr(i);
}

std::vector<std::string> Screen::lines() const {
  std::vector<std::string> result;
  for (const auto& cells : cells_) {
    std::string line;
    for (const auto& cell : cells) {
      line += cell;
    }
    // For a blank row the search returns npos, and npos + 1 is 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    result.push_back(line);
  }
  while (!result.empty() && result.back().empty()) {
    result.pop_back();
  }
  return result;
}

std::string Screen::text() const {
  std::string joined;
  for (const auto& line : lines()) {
    joined += line;
    joined += '\n';
  }
  return joined;
}

}  // namespace vortan::testing
