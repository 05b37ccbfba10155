// Base64 (RFC 4648).
//
// Four encodings: the standard alphabet (A-Z a-z 0-9 + /) and the URL-safe
// one (- _ instead of + /), each with "=" padding to a multiple of four
// characters or without padding ("raw"). Bytes are carried in std::string.
// Decoding skips '\r' and '\n' anywhere; padding must be exactly right for a
// padded encoding and absent for a raw one; bits below the last full byte
// are ignored. Errors name the offending offset:
// "illegal base64 data at input byte 3".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::utils {

enum class Base64Encoding {
  kStd,     // standard alphabet, padded
  kRawStd,  // standard alphabet, no padding
  kURL,     // URL-safe alphabet, padded
  kRawURL,  // URL-safe alphabet, no padding
};

std::string Base64Encode(std::string_view data, Base64Encoding enc = Base64Encoding::kStd);
std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc = Base64Encoding::kStd);
// Appends the encoding of data to out.
void AppendBase64(std::string& out, std::string_view data,
                  Base64Encoding enc = Base64Encoding::kStd);

Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = Base64Encoding::kStd);

}  // namespace foundation::utils
