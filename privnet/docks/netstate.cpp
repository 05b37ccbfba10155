/*
 * Keeps a crane's byte counts and judges from stored times when a negotiated stop is due. The lock
 * covers the times and stop flags, while ReportTraffic touches only atomics and so never waits for
 * it.
 */
#include "privnet/docks/netstate.hpp"

namespace privnet::docks {

NetworkOptimizationState::NetworkOptimizationState() {
  auto now = hub::Now();
  lifetimeStarted_ = now;
  periodStarted_ = now;
}

void NetworkOptimizationState::UpdateLastSuggestedAt() {
  std::lock_guard l(lock);
  lastSuggestedAt = hub::Now();
}

bool NetworkOptimizationState::RequestStoppingSuggested(std::chrono::nanoseconds d) {
  std::lock_guard l(lock);
  return hub::Now() - d > lastSuggestedAt;
}

StoppingStateView NetworkOptimizationState::StoppingState() {
  std::lock_guard l(lock);
  return {stoppingRequested, stoppingRequestedByPeer, markedStoppingAt};
}

bool NetworkOptimizationState::StoppingSuggested() {
  std::lock_guard l(lock);
  return stoppingRequested && stoppingRequestedByPeer;
}

bool NetworkOptimizationState::StopSuggested() {
  std::lock_guard l(lock);
  // A crane marked at 08:00 qualifies after 14:00, if both sides requested the stop. The zero
  // check is needed because an unset time would look long past.
  return stoppingRequested && stoppingRequestedByPeer &&
         markedStoppingAt != hub::Clock::time_point{} &&
         hub::Now() - maxCraneStoppingDuration > markedStoppingAt;
}

void NetworkOptimizationState::ReportTraffic(uint64_t bytes, bool in) {
  if (in) {
    // Relaxed order suffices, as no other data is published through these counters.
    lifetimeBytesIn_.fetch_add(bytes, std::memory_order_relaxed);
    periodBytesIn_.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    lifetimeBytesOut_.fetch_add(bytes, std::memory_order_relaxed);
    periodBytesOut_.fetch_add(bytes, std::memory_order_relaxed);
  }
}

void NetworkOptimizationState::LapsePeriod() {
  std::lock_guard l(lock);
  auto now = hub::Now();
  if (now - NetStatePeriodInterval > periodStarted_) {
    periodBytesIn_.exchange(0);
    periodBytesOut_.exchange(0);
    // The new period starts now, not at the missed boundary, so a late call makes the old period
    // longer than 15 minutes.
    periodStarted_ = now;
  }
}

TrafficStats NetworkOptimizationState::GetTrafficStats() {
  // Keeps LapsePeriod from resetting the period halfway through; traffic may still be added
  // between the loads.
  std::lock_guard l(lock);
  return {lifetimeBytesIn_.load(), lifetimeBytesOut_.load(), lifetimeStarted_,
          periodBytesIn_.load(),   periodBytesOut_.load(),   periodStarted_};
}

}  // namespace privnet::docks
