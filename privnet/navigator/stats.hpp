// Map statistics (pins by state flag and lane count, active terminals) and
// the four gauges a public hub exports about its main map.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "foundation/errors/errors.hpp"
#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

struct MapStats {
  std::string Name;
  std::map<PinState, int> States;
  std::map<int, int> Lanes;
  int ActiveTerminals = 0;

  std::string String() const;
};

// The cached gauge values.
struct mapMetrics {
  double lowestLatency = 0;             // seconds
  double lowestForeignASLatency = 0;    // seconds
  double highestCapacity = 0;           // bytes per second
  double highestForeignASCapacity = 0;  // bytes per second
};

inline constexpr auto mapStatsTTL = std::chrono::seconds(55);

// Recomputed from the main map at most once per mapStatsTTL.
mapMetrics getMapStats();
double getLowestLatency();
double getLowestLatencyFromFas();
double getHighestCapacity();
double getHighestCapacityFromFas();

// Registers the "wyr/map/main/" gauges once per process.
Error registerMetrics();

// The pin is in another autonomous system than the home pin: some address
// family has locations on both sides and no such family shares the AS.
// REQUIRES: the map lock.
bool inForeignAS(const Pin& pin, const Pin& home);

namespace detail {
using StatsClock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the clock of the gauge cache (nullptr restores it).
void setMapStatsClockForTesting(StatsClock clock);
// Forgets the cached values and the registration flag.
void resetMapStatsForTesting();
}  // namespace detail

}  // namespace privnet::navigator
