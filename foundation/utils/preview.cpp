/*
 * Builds the preview in two passes over at most 16 bytes, first as hex columns, then as
 * characters.
 */
#include "foundation/utils/preview.hpp"

namespace foundation::utils {

std::string SafeFirst16Bytes(std::span<const uint8_t> data) {
  if (data.empty()) return "<empty>";
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = data.size() < 16 ? data.size() : 16;
  std::string out;
  // The longest result fits without regrowth: 16 * 3 hex characters, 2 extra blanks, 2 bars and 16
  // characters make 68.
  out.reserve(70);
  for (size_t i = 0; i < 16; ++i) {
    if (i < n) {
      out += kHex[data[i] >> 4];
      out += kHex[data[i] & 0x0f];
      out += ' ';
    } else {
      out += "   ";
    }
    if (i == 7 || i == 15) out += ' ';
  }
  out += '|';
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = data[i];
    out += (c < 32 || c > 126) ? '.' : static_cast<char>(c);
  }
  out += '|';
  return out;
}

std::string SafeFirst16Chars(std::string_view s) {
  return SafeFirst16Bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace foundation::utils
