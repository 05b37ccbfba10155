/*
 * Converts between bytes and base-58 text by long arithmetic on a growing vector of digits, least
 * significant first. Each input symbol multiplies the whole number by the old base and adds
 * itself, and the result is written out in reverse. Leading zeros have no weight in a number, so
 * both directions count them first and put them back separately.
 */
#include "foundation/utils/base58.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "foundation/utils/quote.hpp"

namespace foundation::utils {

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps each byte value to its digit 0 to 57, or to -1 when it is not in the alphabet.
constexpr std::array<int8_t, 256> makeDecodeMap() {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 58; i++) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return m;
}

constexpr auto kDecode = makeDecodeMap();

}  // namespace

std::string Base58Encode(std::string_view data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); i++) {
    uint32_t carry = static_cast<uint8_t>(data[i]);
    // Computes digits * 256 + byte. The carry stays at or below 255, since (57 * 256 + 255) / 58
    // is 255. For 0x61, which is 97, the digits become 39 and 1, written reversed as "2g".
    for (auto& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::string Base58Encode(std::span<const uint8_t> data) {
  return Base58Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> Base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ones++;
  // Bytes, least significant first; log(58)/log(256) < 0.74.
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (std::size_t i = ones; i < text.size(); i++) {
    int8_t v = kDecode[static_cast<uint8_t>(text[i])];
    if (v < 0) {
      // The offset counts from the start of the text, leading '1' characters included.
      return Unexpected(errors::New(
          fmt::format("invalid base58 digit {} at input byte {}", Quote(text.substr(i, 1)), i)));
    }
    uint32_t carry = static_cast<uint32_t>(v);
    // Computes bytes * 58 + digit, with a carry of at most 57. "2g" gives 1, then 1 * 58 + 39 =
    // 97, the byte 0x61.
    for (auto& b : bytes) {
      carry += uint32_t{b} * 58;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  out.reserve(ones + bytes.size());
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

}  // namespace foundation::utils
