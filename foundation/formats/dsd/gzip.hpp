// GZIP decompression for the envelope's 'Z' format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace foundation::formats::dsd {

// GunzipCapped decompresses a GZIP stream (several members in a row are
// read as one) into memory. Errors: "gzip: invalid header", "gzip: invalid
// checksum", "flate: corrupt input before offset N", "unexpected EOF" for a
// cut stream, and "dsd: decompressed data exceeds the limit of N bytes" when
// the content is larger than max.
Result<std::vector<uint8_t>> GunzipCapped(std::span<const uint8_t> data, size_t max);

}  // namespace foundation::formats::dsd
