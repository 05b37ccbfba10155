/*
 * Turns arbitrary bytes into a double-quoted literal by decoding one code point at a time and
 * removing what was consumed from the front of the view. Quote only supplies a fresh string;
 * AppendQuote chooses between raw copy, backslash escape and hex escape, and appendHex writes the
 * digits.
 */
#include "foundation/utils/quote.hpp"

#include <cstdint>

#include "foundation/utils/utf8.hpp"

namespace foundation::utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly digits nibbles, highest first and zero-padded: 0xA0 with 4 digits shifts by 12,
// 8, 4, 0 and gives 00a0.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    char32_t r = d.rune;
    // Consuming a single byte lets decoding resume at the very next one, so the cut-short sequence
    // e2 98 becomes \xe2\x98.
    if (d.width == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

}  // namespace foundation::utils
