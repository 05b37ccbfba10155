// Base58 with the Bitcoin alphabet
// (123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz).
//
// The bytes are read as one big-endian number written in base 58; every
// leading zero byte becomes a leading '1' and back. The empty input and the
// empty text map to each other. Bytes are carried in std::string.
// Cost is quadratic in the length: meant for keys and hashes, not bulk data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::utils {

std::string Base58Encode(std::string_view data);
std::string Base58Encode(std::span<const uint8_t> data);

// Fails on any character outside the alphabet (such as 0, O, I, l):
// "invalid base58 digit "0" at input byte 4".
Result<std::string> Base58Decode(std::string_view text);

}  // namespace foundation::utils
