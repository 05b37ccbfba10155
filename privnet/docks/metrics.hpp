// The crane and lane metrics of the docks component. They exist once the
// module "docks" has started (registerMetrics); before that the counting
// functions below do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "foundation/errors/errors.hpp"

namespace privnet::docks {

// Counts a started crane ("wyr/cranes/total").
void countNewCrane();
// Counts a crane marked authenticated ("wyr/cranes/authenticated/total").
void countAuthenticatedCrane();
// Counts a crane published while not yet public ("wyr/cranes/public/total").
void countPublicCrane();

// The expand operation: one started ("wyr/op/expand/total" and the active
// gauge), one ended with its duration and the bytes it relayed.
void countExpandOpStarted();
void countExpandOpEnded(double seconds, uint64_t relayedBytes);
// Counts one request of the expand operation, also a refused one
// ("wyr/op/expand/total" alone).
void countExpandOpRequest();
// Counts one running forward relay (the active gauge alone); its end is
// countExpandOpEnded.
void countExpandRelayStarted();

// Registers the metrics; only the first call does, later ones return no
// error. The module's start function.
foundation::Error registerMetrics();

// What the crane gauges show; recomputed at most every craneStatsTTL.
struct CraneStats {
  int64_t publicCranes = 0;
  int64_t authenticated = 0;
  int64_t privateCranes = 0;
  int64_t stopping = 0;
  double laneLatencyAvg = 0;  // seconds
  double laneLatencyMin = 0;
  double laneCapacityAvg = 0;  // bytes per second
  double laneCapacityMax = 0;
};

inline constexpr auto craneStatsTTL = std::chrono::seconds(55);

CraneStats getCraneStats();

namespace detail {
using StatsClock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the clock of the statistics cache (nullptr restores it).
void setStatsClockForTesting(StatsClock clock);
// Forgets the registration, the counters and the cached statistics.
void resetMetricsForTesting();
}  // namespace detail

}  // namespace privnet::docks
