// Private text helpers until the shared ones are available.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace foundation::flags::internal {

// Compact duration text: "0s", "750ns", "1.5µs", "12.345ms", "2m0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Double-quoted text with backslash escapes.
std::string Quote(std::string_view s);

}  // namespace foundation::flags::internal
