// Measuring the links to other hubs, saving the measurements, and the pin
// orderings.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "foundation/log/log.hpp"
#include "foundation/utils/duration.hpp"
#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

namespace log = foundation::log;
namespace errors = foundation::errors;

// Sets how long a measurement stays valid: the cost, cut to whole units, times a base, kept
// between a minimum and a maximum. A cost of 2.9 counts as 2 units, so costlier links are measured
// less often. Direct neighbours have their own set of limits.
std::chrono::nanoseconds measurementTTL(float cost, bool directNeighbour) {
  using std::chrono::nanoseconds;
  const nanoseconds base =
      directNeighbour ? CraneMeasurementTTLByCostBase : NavigatorMeasurementTTLByCostBase;
  const nanoseconds lo =
      directNeighbour ? CraneMeasurementTTLByCostMin : NavigatorMeasurementTTLByCostMin;
  const nanoseconds hi =
      directNeighbour ? CraneMeasurementTTLByCostMax : NavigatorMeasurementTTLByCostMax;
  // Truncated to whole units; compared before multiplying, so that no cost
  // overflows the duration.
  double units = std::trunc(static_cast<double>(cost));
  // Written as a negated comparison because every comparison with NaN is false. Zero units then
  // end up at the minimum in the clamp below.
  if (!(units >= 0)) units = 0;  // negative or NaN
  // hi / base is an integer division. If hi were 10.5 bases, the quotient would be 10: costs from
  // 11 units up return hi here, and at most 10 units reach the multiplication.
  if (units >= static_cast<double>(hi / base) + 1) return hi;
  nanoseconds ttl = base * static_cast<int64_t>(units);
  return std::clamp(ttl, lo, hi);
}

namespace {

// The defaults stand for a pin without measurements: the highest cost and no capacity, which place
// it behind measured pins in those orderings.
struct measured {
  float cost = hub::MaxCalculatedCost;
  float proximity = 0;
  int64_t latency = 0;
  int64_t capacity = 0;
};

// A snapshot of the values, so that measuring during a sort cannot make
// the order inconsistent.
measured valuesOf(const Pin& p) {
  measured v;
  if (auto& m = p.measurements) {
    auto mv = m->Values();
    v.cost = mv.CalculatedCost;
    v.proximity = mv.GeoProximity;
    v.latency = mv.Latency;
    v.capacity = mv.Capacity;
  }
  return v;
}

// Computes each pin's key once, sorts the pairs by key and writes the pins back. Live values may
// change meanwhile, but the comparisons use the stored keys only. std::sort is not stable, so the
// keys below end with the pin ID to make ties come out the same way each time.
template <class Key>
void sortByKey(std::vector<PinPtr>& pins, Key key) {
  using K = decltype(key(*pins.front(), measured{}));
  std::vector<std::pair<K, PinPtr>> keyed;
  keyed.reserve(pins.size());
  // std::move is only a cast here. The pin pointer is emptied when the pair is built, after the
  // key has been computed from it.
  for (auto& p : pins) keyed.emplace_back(key(*p, valuesOf(*p)), std::move(p));
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) pins[i] = std::move(keyed[i].second);
}

}  // namespace

void sortByPinID(std::vector<PinPtr>& pins) {
  std::sort(pins.begin(), pins.end(),
            [](const PinPtr& a, const PinPtr& b) { return a->ID() < b->ID(); });
}

void sortByLowestMeasuredCost(std::vector<PinPtr>& pins) {
  if (pins.empty()) return;
  sortByKey(pins, [](const Pin& p, const measured& v) {
    // Smaller tuples come first, so proximity is negated to put the nearer hub ahead when costs
    // are equal.
    return std::make_tuple(v.cost, -v.proximity, p.ID());
  });
}

void sortBySuggestedHopDistanceInRegionAndLowestMeasuredCost(
    std::vector<PinPtr>& pins, const std::function<int(const Pin&)>& suggestedHopDistance) {
  if (pins.empty()) return;
  sortByKey(pins, [&](const Pin& p, const measured& v) {
    // Negated, so pins with a larger suggested distance come first and cost decides only within
    // the same distance. The callback runs once per pin, not once per comparison.
    return std::make_tuple(-suggestedHopDistance(p), v.cost, -v.proximity, p.ID());
  });
}

void sortByLowestMeasuredLatency(std::vector<PinPtr>& pins) {
  if (pins.empty()) return;
  sortByKey(pins, [](const Pin& p, const measured& v) {
    // Unmeasured (0) after every measured latency.
    return std::make_tuple(v.latency == 0, v.latency, -v.proximity, p.ID());
  });
}

void sortByHighestMeasuredCapacity(std::vector<PinPtr>& pins) {
  if (pins.empty()) return;
  sortByKey(pins, [](const Pin& p, const measured& v) {
    // The highest capacity comes first: 50000000 becomes -50000000, which is below the 0 of an
    // unmeasured pin.
    return std::make_tuple(-v.capacity, -v.proximity, p.ID());
  });
}

void sortCostsByLowest(std::vector<float>& costs) { std::sort(costs.begin(), costs.end()); }

// Measures the hubs whose values have expired, cheapest first. Candidates are copied under the map
// lock and measured after it is released, so a slow measurement does not hold up the map. Problems
// are logged and each path returns an empty error, so callers cannot tell from the result whether
// the run was cut short.
Error Map::measureHubs(const Context& ctx) {
  struct candidate {
    PinPtr pin;
    std::shared_ptr<hub::Hub> hub;
    std::shared_ptr<hub::Measurements> m;
    int hop = 0;
  };
  if (!GetHome().first) {
    log::Debugf("wyr/navigator: skipping measuring, no home hub set");
    return {};
  }
  PinMatcher matcher = DefaultOptions().Matcher(HubType::TransitHub, GetIntel());

  std::vector<PinPtr> pins;
  std::map<std::string, candidate> byID;
  {
    std::shared_lock l(mu_);
    for (const auto& [id, p] : all) {
      // Pins without a measurements object are dropped here, so the loop below can use c.m without
      // a null check.
      if (!p->measurements || !matcher(*p)) continue;
      pins.push_back(p);
      byID[id] = candidate{p, p->Hub, p->measurements, p->HopDistance};
    }
  }
  sortByLowestMeasuredCost(pins);

  MeasureHubFunc measure = measureHubFunc();
  int failures = 0;
  for (const auto& p : pins) {
    // Cancellation is noticed between hubs; during a measurement it is up to the function that
    // receives ctx.
    if (ctx.Err()) break;
    const candidate& c = byID[p->ID()];
    // The home hub has hop distance 1, so 2 means a hub directly connected to it.
    auto ttl = measurementTTL(c.m->GetCalculatedCost(), c.hop == 2);
    if (!c.m->Expired(ttl)) continue;

    terminal::Error err;
    if (measure) {
      err = measure(ctx, c.hub, ttl);
    } else {
      // Without a measuring function each expired hub fails in this way, and the failure limit
      // below soon ends the run.
      err = terminal::ErrInternalError().With("measuring hubs is not available");
    }

    auto latency = c.m->GetLatency().first;
    auto capacity = c.m->GetCapacity().first;
    // Recomputed before the error is looked at, so the stored cost follows the current latency and
    // capacity even when the measurement failed.
    float cost = CalculateLaneCost(latency, capacity);
    c.m->SetCalculatedCost(cost);
    log::Infof("wyr/navigator: updated measurements for connection to {}: {} {:.2f}Mbit/s {:.2f}c",
               c.hub->String(), foundation::utils::FormatDuration(latency),
               static_cast<double>(capacity) / 1000000, cost);

    if (err.IsOK()) continue;
    if (err.Is(terminal::ErrTryAgainLater())) {
      // A local "try again later" means this side is busy, which would hold for the next hub too,
      // so the run ends. From the remote side it concerns that hub alone. Neither counts as a
      // failure.
      if (!err.IsExternal()) {
        log::Debugf(
            "wyr/navigator: postponing measuring because we are currently engaged in measuring");
        return {};
      }
      log::Debugf("wyr/navigator: remote {} is measuring, continuing with next", c.hub->String());
      continue;
    }
    log::Warningf("wyr/navigator: failed to measure connection to {}: {}", c.hub->String(),
                  err.Message());
    // Counts failures over the whole run, not in a row: two are tolerated and the third ends it.
    if (++failures > 2) {
      log::Warningf("wyr/navigator: postponing measuring task because of multiple errors");
      return {};
    }
  }
  return {};
}

void Map::SaveMeasuredHubs() {
  // Saved after the map lock is released: a save runs the hub store's hooks
  // and takes the hub's lock.
  std::vector<std::shared_ptr<hub::Hub>> hubs;
  {
    std::shared_lock l(mu_);
    for (const auto& [id, p] : all) {
      // Takes only hubs with unsaved measurements. The copied shared pointers keep the hubs alive
      // once the lock is gone, even if the map drops their pins.
      if (p->measurements && !p->measurements->IsPersisted() && p->Hub) hubs.push_back(p->Hub);
    }
  }
  for (const auto& h : hubs) {
    // A failed save is logged and the loop goes on, so one hub cannot keep the others from being
    // saved.
    if (Error err = h->Save()) {
      log::Warningf("wyr/navigator: failed to save Hub {} to persist measurements: {}", h->String(),
                    err.Message());
    }
  }
}

}  // namespace privnet::navigator
