// One-line previews of data for error messages.
//
// SafeFirst16Bytes gives "<empty>" for no data, otherwise the first line of
// the canonical hex dump without its offset column: sixteen lower-case hex
// bytes (an extra blank after the eighth, padded when shorter), two blanks,
// and the bytes as characters between '|' signs (non-printable ones as '.'):
//   61 62 63                                          |abc|
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace foundation::utils {

std::string SafeFirst16Bytes(std::span<const uint8_t> data);
// SafeFirst16Chars is SafeFirst16Bytes of the text's bytes.
std::string SafeFirst16Chars(std::string_view s);

}  // namespace foundation::utils
