// What the measuring operations ("capacity", "latency") share: the expiry
// of measurements over cranes, the view of the crane they run on, the
// module that runs their workers, and their durations and clock (tests
// shorten and replace them).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/concurrency/waitable.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/operation.hpp"

namespace privnet::docks {

using Duration = foundation::concurrency::Duration;
using TimePoint = foundation::concurrency::TimePoint;

// Expiry of a link's measurements: the base per unit of the link's
// calculated cost, kept between the minimum and the maximum.
inline constexpr std::chrono::nanoseconds CraneMeasurementTTLByCostBase = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds CraneMeasurementTTLByCostMin = std::chrono::minutes(30);
inline constexpr std::chrono::nanoseconds CraneMeasurementTTLByCostMax = std::chrono::hours(3);

// Implemented by the crane controller terminal (terminal 0 of a crane):
// what a measurement needs to know of the crane it ran on.
class CraneControllerInfo {
 public:
  virtual ~CraneControllerInfo() = default;
  // The hub on the other side; null when the crane has none.
  virtual std::shared_ptr<hub::Hub> CraneConnectedHub() const = 0;
  // True on the side that launched the crane's ship.
  virtual bool CraneIsMine() const = 0;
  // The crane as it prints.
  virtual std::string CraneString() const = 0;
};

// The module whose workers run the measuring operations: the one set (tests
// set their own), else the module "docks"; without one their workers
// cannot start.
void SetOperationsModule(foundation::modules::Module* m);
foundation::modules::Module* operationsModule();

// Registers the operation types "capacity" and "latency" (permission
// IsCraneController); idempotent. Call while components initialise, before
// the module "terminal" starts and locks the registry.
void RegisterMeasuringOps();

namespace detail {

// The hub a measurement of the operation opType ("capacity", "latency")
// on t is stored for: the crane's connected hub; null when there is none
// and the ship docked here (nothing to store). Fails with ErrInternalError
// when the launching side has no connected hub or t is no crane
// controller.
std::expected<std::shared_ptr<hub::Hub>, terminal::Error> measuredHub(const terminal::OpTerminal& t,
                                                                      std::string_view opType);

// The durations of the measuring operations.
struct OpTimings {
  Duration capacityTestTimeout = std::chrono::seconds(30);
  Duration capacityTestSendTimeout = std::chrono::seconds(1);
  // How long Deliver waits for an operation's handler to take a message.
  Duration deliverTimeout = std::chrono::seconds(1);
  Duration latencyTestPauseDuration = std::chrono::seconds(1);
  Duration latencyTestOpTimeout = 30 * std::chrono::seconds(1);
};
OpTimings opTimings();
void setOpTimingsForTesting(const OpTimings& t);

// The clock that times measurements; tests replace it (empty restores the
// steady clock).
TimePoint measureNow();
void setMeasureClockForTesting(std::function<TimePoint()> now);

}  // namespace detail

}  // namespace privnet::docks
