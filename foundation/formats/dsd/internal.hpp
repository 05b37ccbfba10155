// Shared between the envelope's source files.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/formats/dsd/dsd.hpp"

namespace foundation::formats::dsd::detail {

// The payload of value in format, without identifier and indentation.
Result<std::vector<uint8_t>> DumpWithoutIdentifier(const Serializable& value, Format format);

}  // namespace foundation::formats::dsd::detail
