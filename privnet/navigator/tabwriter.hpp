// Aligns tab-separated text into columns. A cell is the text before a tab;
// the text after a line's last tab is written as it stands. Each column of
// a block of consecutive lines that all have a cell in it is as wide as its
// widest cell plus the padding, at least the minimum width, and filled with
// spaces. Widths count characters (UTF-8 code points), not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace privnet::navigator {

class TabWriter {
 public:
  TabWriter(size_t minWidth = 8, size_t padding = 3) : minWidth_(minWidth), padding_(padding) {}
  // Appends text; lines may span calls.
  void Write(std::string_view text) { buf_.append(text); }
  // The aligned text of everything written.
  std::string String() const;

 private:
  size_t minWidth_, padding_;
  std::string buf_;
};

// The number of UTF-8 code points of s (a stray byte counts as one).
size_t textWidth(std::string_view s);

}  // namespace privnet::navigator
