// Helpers on lists of texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace foundation::utils {

// IndexOfString returns the index of the first element equal to s, or -1.
int IndexOfString(const std::vector<std::string>& list, std::string_view s);
// StringInSlice reports whether an element equal to s exists.
bool StringInSlice(const std::vector<std::string>& list, std::string_view s);
// StringSliceEqual reports whether a and b have equal elements in the same order.
bool StringSliceEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace foundation::utils
