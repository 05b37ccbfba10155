/*
 * Counts equal leading bytes, stopping at the first difference or the shorter string's end.
 */
#include "foundation/utils/radix/radix.hpp"

namespace foundation::utils::radix {

size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace foundation::utils::radix
