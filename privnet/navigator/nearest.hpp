// Nearest hubs: pins ranked by how close their location is to a target
// location, keeping a short list of candidates with a cut-off relative to
// the best one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firewall/intel/geoip/location.hpp"
#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

inline constexpr int nearestPinsMinimum = 3;
inline constexpr float nearestPinsMaxProximityDifference = 50;

// A candidate: a pin and the proximity (0 to 100) of its location to the
// target.
struct nearbyPin {
  PinPtr pin;
  float proximity = 0;

  // (100 - proximity)^2 / 10: 0 for proximity 100, 1000 for proximity 0.
  float DstCost() const;
  // REQUIRES: the map lock.
  std::string String() const;
};

// The candidate list.
struct nearbyPins {
  std::vector<nearbyPin> pins;
  int minPins = nearestPinsMinimum;
  int maxPins = nearestPinsMinimum;
  float minProximity = 0;
  float cutOffLimit = nearestPinsMaxProximityDifference;

  // Appends the candidate while the list holds at most minPins entries or
  // the candidate is not below minProximity.
  void add(const PinPtr& pin, float proximity);
  // Sorts best first (equal proximities by hub ID), cuts to maxPins and to
  // the cut-off, and raises minProximity.
  void clean();
  std::string String() const;
};

// Ranks the map's pins accepted by matcher by proximity to the targets (a
// pin with both locations is offered once per family). At least one target
// must be given. REQUIRES: the map lock.
Result<nearbyPins> findNearestPins(Map& m, const firewall::intel::geoip::Location* v4,
                                   const firewall::intel::geoip::Location* v6,
                                   const PinMatcher& matcher, int maxMatches);

// The hubs nearest to the targets, best first, for the given hub type; null
// options stand for the default options. Takes the map's read lock.
Result<std::vector<std::shared_ptr<hub::Hub>>> FindNearestHubs(
    Map& m, const firewall::intel::geoip::Location* v4, const firewall::intel::geoip::Location* v6,
    const Options* opts, HubType hubType, int maxMatches);

}  // namespace privnet::navigator
