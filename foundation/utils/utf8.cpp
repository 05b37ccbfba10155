/*
 * Decodes and encodes UTF-8 one code point at a time and tells which code points are printable.
 * ValidUTF8 is built on DecodeRune: it steps on by the returned width and stops at the first bad
 * sequence. The functions keep no state between calls; IsPrint searches a constant table of
 * ranges.
 */
#include "foundation/utils/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace foundation::utils {

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// IsPrint searches this by halves, so the ranges must be sorted by lo and must not overlap. Both
// ends are inclusive.
constexpr RuneRange kPrintable[] = {
#include "foundation/utils/printable_table.inc"
};

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t n;
  char32_t r;
  // Second-byte bounds rule out overlong forms, surrogates and > U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so leads begin at C2. For C2 B5, r starts as 2 and
  // ends as 2 << 6 | 0x35 = 0xB5.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Must come before the reads below, which index s without a bounds check.
  if (s.size() < n) return {kRuneError, 1};
  uint8_t c1 = b(1);
  if (c1 < lo || c1 > hi) return {kRuneError, 1};
  r = (r << 6) | (c1 & 0x3F);
  for (std::size_t i = 2; i < n; i++) {
    uint8_t c = b(i);
    if (c < 0x80 || c > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<uint8_t>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // A real U+FFFD also decodes to kRuneError, but with width 3, so the width has to be tested
    // too.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts above r; only the range just before it can hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace foundation::utils
