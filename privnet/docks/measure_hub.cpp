/*
 * Brings a hub's latency and capacity measurements up to date when they are older than the
 * caller's ttl. MeasureHub takes the crane assigned to the hub, or has a temporary one made that
 * is stopped again on return. It runs the latency test and then the capacity test over the crane's
 * controller, waiting for the first to end before the second starts. Each value is judged by the
 * time stored beside it in the hub's measurements, so either test can be skipped without the
 * other.
 */
#include "privnet/docks/measure_hub.hpp"

#include <atomic>
#include <optional>

#include "foundation/concurrency/select.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/module.hpp"
#include "privnet/docks/op_capacity.hpp"
#include "privnet/docks/op_latency.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/ships/ships.hpp"

namespace privnet::docks {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using terminal::Error;

namespace {

std::atomic<int64_t> testTimeoutNs{0};

cc::Duration testTimeout() {
  int64_t ns = testTimeoutNs.load();
  // Zero or less means no override, so the constant applies.
  return ns > 0 ? cc::Duration(std::chrono::nanoseconds(ns)) : cc::Duration(measureHubTestTimeout);
}

// True when a value measured at `at` is older than ttl (always with 0).
bool due(const hub::Time& at, std::chrono::nanoseconds ttl) {
  if (ttl.count() == 0) return true;
  // The comparison is strict: with a ttl of 1h, a value measured at 10:00:00 is not due at
  // 11:00:00 but is due at 11:00:01.
  return hub::Time::FromTimePoint(hub::Now() - ttl) > at;
}

// Waits for a started test's result; what names it in the timeout.
template <class Op>
Error await(const cc::Context& ctx, CraneControllerTerminal& ctl, const std::shared_ptr<Op>& op,
            std::string_view what) {
  std::optional<Error> result;
  cc::Selected s = cc::SelectFor(testTimeout(), {cc::DoneCase(ctx), cc::RecvCase(op->Result(), result)});
  if (s.index == -1) {
    // Nobody reads the result after a timeout, so the test is ended on the controller before
    // returning.
    ctl.OpEnd(op, terminal::ErrTimeout());
    return terminal::ErrTimeout().With("{}", what);
  }
  if (s.index == 0) return terminal::ErrCanceled();
  if (result && result->IsError()) return *result;
  return {};
}

}  // namespace

namespace detail {
void setMeasureHubTimeoutForTesting(cc::Duration d) {
  testTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
}  // namespace detail

foundation::Result<std::shared_ptr<Crane>> establishCraneForMeasuring(const cc::Context& ctx,
                                                                     const std::shared_ptr<hub::Hub>& h) {
  auto ship = ships::Launch(ctx, h, nullptr, hub::IP{});
  if (!ship) return errors::Unexpected(errors::Errorf("failed to launch ship: {}", ship.error()));
  auto crane = Crane::NewCrane(ctx, *ship, h, nullptr, Crane::Deps{module()});
  // Without a crane nothing else holds the launched ship, so it has to be sunk here.
  if (!crane) {
    (*ship)->Sink();
    return errors::Unexpected(errors::Errorf("failed to create crane: {}", crane.error()));
  }
  // A failed start has stopped the crane.
  if (Error err = (*crane)->Start()) {
    return errors::Unexpected(errors::Errorf("failed to start crane: {}", err));
  }
  return *crane;
}

Error MeasureHub(const cc::Context& ctx, const std::shared_ptr<hub::Hub>& h,
                 std::chrono::nanoseconds ttl) {
  // Checked before a crane is looked up or made, so a refusal costs no connection. It also applies
  // when just the latency is due.
  if (CapacityTestRunning()) {
    return terminal::ErrTryAgainLater().With("another capacity op is already running");
  }

  std::shared_ptr<Crane> crane = GetAssignedCrane(h->ID);
  struct StopTemporary {
    std::shared_ptr<Crane> c;
    ~StopTemporary() {
      if (c) c->Stop(Error());
    }
  } temporary;
  if (!crane) {
    auto made = establishCraneForMeasuring(ctx, h);
    if (!made) {
      return terminal::ErrConnectionError().With("failed to connect to {}: {}", h->String(), made.error());
    }
    crane = *made;
    temporary.c = crane;
  }
  std::shared_ptr<CraneControllerTerminal> ctl = crane->Controller();
  if (!ctl) return terminal::ErrInternalError().With("{} has no controller", crane->String());

  auto m = h->GetMeasurements();
  if (due(m->GetLatency().second, ttl)) {
    auto op = NewLatencyTestOp(ctl);
    if (!op) {
      // An op that was not created but carries no actual error is passed over, and measuring goes
      // on with the capacity.
      if (op.error().IsError()) return op.error();
    } else if (Error err = await(ctx, *ctl, *op, "waiting for latency test")) {
      return err;
    }
  }

  if (due(m->GetCapacity().second, ttl)) {
    auto op = NewCapacityTestOp(ctl, nullptr);
    if (!op) {
      if (op.error().IsError()) return op.error();
    } else if (Error err = await(ctx, *ctl, *op, "waiting for capacity test")) {
      return err;
    }
  }
  return {};
}

}  // namespace privnet::docks
