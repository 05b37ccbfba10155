/*
 * Compares FormatDuration with a table that covers each unit, the change from fractions to minutes
 * and hours, negative values and both ends of the 64-bit range.
 */
#include "foundation/utils/duration.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using foundation::utils::FormatDuration;

TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {500ns, "500ns"},
      {1100ns, "1.1\u00b5s"},
      {80us, "80\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {25303us, "25.303ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {60s, "1m0s"},
      {120s, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1ns, "-1ns"},
      {-300ms, "-300ms"},
      {-(1h + 2min + 3500ms), "-1h2m3.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
