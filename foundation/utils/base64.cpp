/*
 * Turns groups of three bytes into four symbols of six bits and back, with one lookup table per
 * alphabet. The encoder appends to the caller's string, and the functions that return a string
 * build on that. The decoder works through the text one quantum at a time and accepts a short
 * quantum only at the end, where the padding rules of the chosen encoding decide whether it is
 * complete.
 */
#include "foundation/utils/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace foundation::utils {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isURL(Base64Encoding e) { return e == Base64Encoding::kURL || e == Base64Encoding::kRawURL; }
bool isPadded(Base64Encoding e) { return e == Base64Encoding::kStd || e == Base64Encoding::kURL; }

// Symbol values end at 63, so 0xFF is free to mark bytes outside the alphabet.
constexpr std::array<uint8_t, 256> makeDecodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; i++) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr auto kStdDecode = makeDecodeMap(kStdAlphabet);
constexpr auto kURLDecode = makeDecodeMap(kURLAlphabet);

Error corrupt(std::size_t at) {
  return errors::New(fmt::format("illegal base64 data at input byte {}", at));
}

bool isNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void AppendBase64(std::string& out, std::string_view data, Base64Encoding enc) {
  const char* a = isURL(enc) ? kURLAlphabet : kStdAlphabet;
  bool pad = isPadded(enc);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t n = data.size();
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Without padding this is slightly more
  // than needed.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four sixes: "foo" is 0x666F6F, which gives
    // 25, 38, 61, 47 and so "Zm9v".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 0x3F]);
    out.push_back(a[(v >> 6) & 0x3F]);
    out.push_back(a[v & 0x3F]);
  }
  std::size_t left = n - i;
  if (left == 0) return;
  // One byte left makes two symbols and two make three, with the missing low bits zero: "f" gives
  // 25 and 32, "Zg".
  uint32_t v = uint32_t{p[i]} << 16;
  if (left == 2) v |= uint32_t{p[i + 1]} << 8;
  out.push_back(a[v >> 18]);
  out.push_back(a[(v >> 12) & 0x3F]);
  if (left == 2) {
    out.push_back(a[(v >> 6) & 0x3F]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
}

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  std::string out;
  AppendBase64(out, data, enc);
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                      enc);
}

Result<std::string> Base64Decode(std::string_view src, Base64Encoding enc) {
  const auto& map = isURL(enc) ? kURLDecode : kStdDecode;
  bool padded = isPadded(enc);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  // One quantum (up to four symbols) per round; the last may be short.
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool end = false;
    for (std::size_t j = 0; j < 4; j++) {
      if (si == src.size()) {
        // The text ended between quanta, so everything is decoded; empty input leaves here as
        // well.
        if (j == 0) return out;
        // A single symbol holds six bits, too few for a byte, and a padded encoding may not stop
        // inside a quantum. "Zg" read as kStd has si 2 and j 2 and reports offset 0.
        if (j == 1 || padded) return Unexpected(corrupt(si - j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's increment so the newline takes no slot. At j = 0 the unsigned value
        // wraps and the increment brings it back to 0.
        j--;
        continue;
      }
      if (in != '=' || !padded) return Unexpected(corrupt(si - 1));
      // Padding: only after two or three symbols, "==" after two.
      if (j == 0 || j == 1) return Unexpected(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) si++;
        // The text ended before the second '=', so the offset is the text's length: 3 for "Zg=".
        if (si == src.size()) return Unexpected(corrupt(src.size()));
        if (src[si] != '=') return Unexpected(corrupt(si - 1));
        si++;
      }
      while (si < src.size() && isNewline(src[si])) si++;
      // Only newlines may follow the padding; "Zm8=Zm8=" fails at offset 4.
      if (si < src.size()) return Unexpected(corrupt(si));
      dlen = j;
      end = true;
      break;
    }
    // Slots not filled are still 0. Two symbols yield one byte, three yield two and four yield
    // three; the casts keep the low eight bits.
    uint32_t val =
        (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    out.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
    if (dlen == 4) out.push_back(static_cast<char>(val));
    if (end) return out;
  }
}

}  // namespace foundation::utils
