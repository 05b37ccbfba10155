#include "privnet/navigator/tabwriter.hpp"

namespace privnet::navigator {

size_t textWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

namespace {

using Line = std::vector<std::string_view>;  // cells; the last one is not tab-terminated

struct formatter {
  const std::vector<Line>& lines;
  size_t minWidth, padding;
  std::vector<size_t> widths;
  std::string out;

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& l = lines[i];
      for (size_t j = 0; j < l.size(); ++j) {
        out.append(l[j]);
        if (j < widths.size()) {
          size_t w = textWidth(l[j]);
          if (widths[j] > w) out.append(widths[j] - w, ' ');
        }
      }
      if (i + 1 < lines.size()) out.push_back('\n');
    }
  }

  // Columns left of `widths.size()` are fixed for lines [line0, line1).
  void format(size_t line0, size_t line1) {
    size_t column = widths.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) continue;
      // A block of lines with a cell in this column starts here.
      writeLines(line0, cur);
      line0 = cur;
      size_t width = minWidth;
      for (; cur < line1; ++cur) {
        if (column + 1 >= lines[cur].size()) break;
        size_t w = textWidth(lines[cur][column]) + padding;
        if (w > width) width = w;
      }
      widths.push_back(width);
      format(line0, cur);
      widths.pop_back();
      line0 = cur;
      // The line that ended the block has no cell here: skipping it is right.
    }
    writeLines(line0, line1);
  }
};

}  // namespace

std::string TabWriter::String() const {
  std::vector<Line> lines;
  std::string_view rest = buf_;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    Line cells;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\t') {
        cells.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    cells.push_back(line.substr(start));
    lines.push_back(std::move(cells));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  formatter f{lines, minWidth_, padding_, {}, {}};
  f.format(0, lines.size());
  return std::move(f.out);
}

}  // namespace privnet::navigator
