// Shared inside the component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace privnet::cabin {

// Random bytes from the process-wide source, or from the one tests set with
// SetRandomSourceForTesting.
foundation::Result<std::vector<uint8_t>> randomBytes(size_t n);

}  // namespace privnet::cabin
