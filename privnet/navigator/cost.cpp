// Lane costs. Built with floating-point contraction off (CMakeLists.txt):
// a fused multiply-add would round differently, and costs must come out
// the same on every machine.
#include <cmath>

#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

namespace {

constexpr int64_t cap1Mbit = 1000000;
constexpr int64_t cap10Mbit = 10000000;
constexpr int64_t cap100Mbit = 100000000;
constexpr int64_t cap1Gbit = 1000000000;
constexpr int64_t cap10Gbit = 10000000000;

// base + (limit - c) / limit * span, in 32-bit floats.
float band(float base, int64_t limit, int64_t c, float span) {
  float share = static_cast<float>(limit - c) / static_cast<float>(limit);
  float part = share * span;
  return base + part;
}

}  // namespace

float CalculateLaneCost(std::chrono::nanoseconds latency, int64_t capacity) {
  // Below zero nothing was measured: such a value costs what an unmeasured
  // one does, so that no cost is ever negative.
  float latencyPart = 1000;
  if (latency.count() > 0) {
    latencyPart = static_cast<float>(latency.count()) / static_cast<float>(1000000);
  }
  float capacityPart;
  if (capacity <= 0) {
    capacityPart = 4000;
  } else if (capacity < cap1Mbit) {
    capacityPart = band(1000, cap1Mbit, capacity, 9000);
  } else if (capacity < cap10Mbit) {
    capacityPart = band(100, cap10Mbit, capacity, 900);
  } else if (capacity < cap100Mbit) {
    capacityPart = band(20, cap100Mbit, capacity, 80);
  } else if (capacity < cap1Gbit) {
    capacityPart = band(5, cap1Gbit, capacity, 15);
  } else if (capacity < cap10Gbit) {
    capacityPart = band(0, cap10Gbit, capacity, 5);
  } else {
    capacityPart = 0;
  }
  return latencyPart + capacityPart;
}

}  // namespace privnet::navigator
