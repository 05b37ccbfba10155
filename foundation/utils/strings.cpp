/*
 * Exact, linear searches over string lists: membership is an index search that did not return -1,
 * and equality needs the same strings in the same order.
 */
#include "foundation/utils/strings.hpp"

namespace foundation::utils {

int IndexOfString(const std::vector<std::string>& list, std::string_view s) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == s) return static_cast<int>(i);
  }
  return -1;
}

bool StringInSlice(const std::vector<std::string>& list, std::string_view s) {
  return IndexOfString(list, s) >= 0;
}

bool StringSliceEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

}  // namespace foundation::utils
