/*
 * Picks the pins whose locations are closest to one or two targets. findNearestPins() offers each
 * matching pin to a candidate list, where add() filters by the current limit and clean() sorts,
 * trims and sets a new limit, both during the scan and once at its end. That limit, minProximity,
 * is what links the two. FindNearestHubs() adds the map's read lock and the default options, and
 * turns the pins into hubs.
 */
#include "privnet/navigator/nearest.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace privnet::navigator {

namespace errors = foundation::errors;
namespace geoip = firewall::intel::geoip;

// Squaring makes distant pins lose quickly: proximity 90 costs 10, proximity 80 already 40.
float nearbyPin::DstCost() const {
  float d = 100 - proximity;
  return d * d / 10;
}

std::string nearbyPin::String() const {
  return fmt::format("{} at {:.2f} prox", pin ? pin->String() : std::string("<nil>"), proximity);
}

void nearbyPins::add(const PinPtr& pin, float proximity) {
  // With minPins at 3, candidates are taken unchecked until the list holds four; from then on the
  // limit applies.
  if (static_cast<int>(pins.size()) <= minPins || proximity >= minProximity) {
    pins.push_back(nearbyPin{pin, proximity});
  }
}

void nearbyPins::clean() {
  // Equal proximities keep hub-ID order, so results are reproducible; a
  // pin offered for both families keeps its offering order.
  std::stable_sort(pins.begin(), pins.end(), [](const nearbyPin& a, const nearbyPin& b) {
    if (a.proximity != b.proximity) return a.proximity > b.proximity;
    return a.pin->ID() < b.pin->ID();
  });
  auto n = [&] { return static_cast<int>(pins.size()); };
  // With a best proximity of 90 and a cut-off of 50, the limit becomes 40.
  if (n() >= minPins && !pins.empty()) minProximity = pins.front().proximity - cutOffLimit;
  if (n() > maxPins) pins.resize(static_cast<size_t>(std::max(maxPins, 0)));
  if (n() > minPins) {
    // The first minPins entries stay however far away they are. For 90, 60, 45, 42, 35 and a limit
    // of 40, the scan starts at 45 and cuts at 35; the list is sorted, so whatever follows is out
    // too.
    for (size_t i = static_cast<size_t>(minPins); i < pins.size(); ++i) {
      if (pins[i].proximity < minProximity) {
        pins.resize(i);
        break;
      }
    }
  }
  if (n() >= minPins && !pins.empty() && pins.back().proximity > minProximity) {
    // In that example the last kept entry is 42, so the limit rises from 40 to 42 and later
    // candidates must be at least that close.
    minProximity = pins.back().proximity;
  }
}

std::string nearbyPins::String() const {
  std::string out;
  for (size_t i = 0; i < pins.size(); ++i) {
    if (i) out += ", ";
    out += pins[i].String();
  }
  return out;
}

Result<nearbyPins> findNearestPins(Map& m, const geoip::Location* v4, const geoip::Location* v6,
                                   const PinMatcher& matcher, int maxMatches) {
  if (!v4 && !v6) return errors::Unexpected(errors::New("no location provided"));
  nearbyPins list;
  list.minPins = nearestPinsMinimum;
  // A smaller request is raised to three, so asking for one match can return up to three.
  list.maxPins = std::max(maxMatches, nearestPinsMinimum);
  list.cutOffLimit = nearestPinsMaxProximityDifference;
  // Cleaning at twice the kept entries keeps the sorting linear in the
  // pins; counted in size_t, so a huge maximum cannot overflow into a
  // clean after every pin.
  const size_t cleanAt = 2 * static_cast<size_t>(list.maxPins);
  auto src = m.locationSource();
  bool added = false;
  // The pin table is ordered by hub ID.
  for (const auto& [id, pin] : m.all) {
    if (!matcher(*pin)) continue;
    // A family counts only if both the target and the pin have a location for it.
    if (v4 && pin->LocationV4) {
      list.add(pin, src->Proximity(*pin->LocationV4, *v4));
      added = true;
    }
    if (v6 && pin->LocationV6) {
      list.add(pin, src->Proximity(*pin->LocationV6, *v6));
      added = true;
    }
    if (list.pins.size() >= cleanAt) list.clean();
  }
  if (!added) return errors::Unexpected(errors::New("no pins found near destination"));
  // The scan may end below the cleaning threshold, so the list can still be unsorted and too long
  // here.
  list.clean();
  return list;
}

Result<std::vector<std::shared_ptr<hub::Hub>>> FindNearestHubs(Map& m, const geoip::Location* v4,
                                                               const geoip::Location* v6,
                                                               const Options* opts,
                                                               HubType hubType, int maxMatches) {
  // Held until the return, as both the ranking and the reading of each pin's hub need the map to
  // stay unchanged.
  std::shared_lock l(m.Mutex());
  if (m.isEmpty()) return errors::Unexpected(ErrEmptyMap());
  Options o = opts ? *opts : DefaultOptions();
  auto nearby = findNearestPins(m, v4, v6, o.Matcher(hubType, m.intel), maxMatches);
  if (!nearby) return errors::Unexpected(nearby.error());
  std::vector<std::shared_ptr<hub::Hub>> out;
  out.reserve(nearby->pins.size());
  // Keeps the best-first order; a pin kept for both families contributes its hub twice.
  for (const auto& c : nearby->pins) out.push_back(c.pin->Hub);
  return out;
}

}  // namespace privnet::navigator
