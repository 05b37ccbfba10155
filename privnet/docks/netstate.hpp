// The traffic a crane moved and the state of a negotiated stop. The four
// byte counters are bumped by the crane's loader and unloader without the
// lock; everything else is guarded by it. Time comes from the privnet clock
// (hub::Now), so tests move it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "privnet/hub/hub.hpp"

namespace privnet::docks {

inline constexpr auto NetStatePeriodInterval = std::chrono::minutes(15);
inline constexpr auto maxCraneStoppingDuration = std::chrono::hours(6);

struct StoppingStateView {
  bool stoppingRequested = false;
  bool stoppingRequestedByPeer = false;
  hub::Clock::time_point markedStoppingAt{};  // zero while not stopping
};

struct TrafficStats {
  uint64_t lifetimeBytesIn = 0;
  uint64_t lifetimeBytesOut = 0;
  hub::Clock::time_point lifetimeStarted{};
  uint64_t periodBytesIn = 0;
  uint64_t periodBytesOut = 0;
  hub::Clock::time_point periodStarted{};
};

class NetworkOptimizationState {
 public:
  NetworkOptimizationState();  // newNetworkOptimizationState

  void UpdateLastSuggestedAt();
  // True when stopping was not suggested within d (always before the first
  // suggestion).
  bool RequestStoppingSuggested(std::chrono::nanoseconds d);
  StoppingStateView StoppingState();
  bool StoppingSuggested();
  bool StopSuggested();
  void ReportTraffic(uint64_t bytes, bool in);
  void LapsePeriod();
  TrafficStats GetTrafficStats();

  // The crane and the state sync change these under the lock.
  std::mutex lock;
  hub::Clock::time_point lastSuggestedAt{};
  bool stoppingRequested = false;
  bool stoppingRequestedByPeer = false;
  hub::Clock::time_point markedStoppingAt{};

 private:
  std::atomic<uint64_t> lifetimeBytesIn_{0};
  std::atomic<uint64_t> lifetimeBytesOut_{0};
  hub::Clock::time_point lifetimeStarted_;
  std::atomic<uint64_t> periodBytesIn_{0};
  std::atomic<uint64_t> periodBytesOut_{0};
  hub::Clock::time_point periodStarted_;
};

}  // namespace privnet::docks
