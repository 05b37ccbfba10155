// Compact duration text.
//
// FormatDuration writes a duration the way log and error texts show it:
// largest unit first, no blanks, trailing zeros of the fraction dropped.
//   0 -> "0s", 500ns -> "500ns", 80us -> "80µs" (U+00B5), 25303us -> "25.303ms",
//   1.5s -> "1.5s", 120s -> "2m0s", 3723.5s -> "1h2m3.5s", -300ms -> "-300ms".
// Below one second the unit is ns, µs or ms; from one second on the text is
// [<h>h][<m>m]<s>[.<frac>]s, hours being the largest unit.
#pragma once

#include <chrono>
#include <string>

namespace foundation::utils {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace foundation::utils
