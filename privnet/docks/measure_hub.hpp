// Measuring the link to a hub: the latency test, then the capacity test,
// over the crane assigned to the hub or a temporary crane made for the
// measurement. The operations store their results in the hub's shared
// measurements.
#pragma once

#include <chrono>
#include <memory>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/terminal/errors.hpp"

namespace privnet::docks {

// How long MeasureHub waits for each test.
inline constexpr auto measureHubTestTimeout = std::chrono::seconds(60);

// Measures what was measured longer ago than ttl (everything with a ttl of
// 0). ErrTryAgainLater while a capacity test runs in this process,
// ErrConnectionError when no crane to the hub can be had.
terminal::Error MeasureHub(const foundation::concurrency::Context& ctx,
                           const std::shared_ptr<hub::Hub>& h, std::chrono::nanoseconds ttl);

// Launches a ship to the hub and starts a crane on it, without a local
// identity.
foundation::Result<std::shared_ptr<Crane>> establishCraneForMeasuring(
    const foundation::concurrency::Context& ctx, const std::shared_ptr<hub::Hub>& h);

namespace detail {
// Tests shorten the wait for each test; zero restores it.
void setMeasureHubTimeoutForTesting(foundation::concurrency::Duration d);
}  // namespace detail

}  // namespace privnet::docks
