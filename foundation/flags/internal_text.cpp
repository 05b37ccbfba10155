/*
 * Formats durations compactly and quotes strings with backslash escapes. FormatDuration builds its
 * text from right to left, putting the unit down first and inserting the fraction and whole parts
 * before it. Meanwhile the remaining value shrinks by division, so the order of the steps matters.
 */
#include "foundation/flags/internal_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace foundation::flags::internal {
namespace {

// Writes v / 10^prec into the front of buf's tail without trailing zeros.
void appendFrac(std::string& out, uint64_t& v, int prec) {
  // Divides v by 10^prec along the way, leaving the whole part to the caller. With v = 1500 and
  // prec = 3 the digits come as 0, 0, 5: the zeros are skipped, out gains ".5" and v ends as 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Unsigned subtraction also gives the right magnitude for the smallest int64, whose signed
  // negation would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    appendFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    appendFrac(out, u, 9);
    // For 3723.5s, u is now 3723: 3723 % 60 gives 3, then 62 % 60 gives 2m, then 1h, making
    // "1h2m3.5s".
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // As unsigned values, bytes from 0x80 up don't fall below 0x20, so UTF-8 text passes through
  // unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace foundation::flags::internal
