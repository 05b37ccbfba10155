// Routes: paths from the home hub over lanes of the map to a hub that can
// be the exit for a destination, found by a bounded depth-first search and
// limited by a routing profile.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

struct Hop {
  PinPtr pin;
  // Filled when the search ends.
  std::string HubID;
  // The lane into this hub plus the hub's own cost; 0 for the home hub.
  float Cost = 0;

  const PinPtr& Pin() const { return pin; }
};

class Route : public RouteInfo {
 public:
  // From the home hub (first) to the destination hub (last).
  std::vector<Hop> Path;
  float DstCost = 0;
  // DstCost plus the hop costs; hops with an active terminal count 0.9.
  float TotalCost = 0;
  // The routing profile ID the route was found with.
  std::string Algorithm;

  std::vector<std::string> HubIDs() const override;
  // The first n hops (all when n is 0 or beyond the path) with the same
  // TotalCost.
  Route CopyUpTo(size_t n) const;
  // "=> <cost>$ <pin>" per hop, then "=> <destination cost>$".
  // REQUIRES: the map lock.
  std::string String() const;
  // REQUIRES: the map lock; takes the hop pins' locks.
  void recalculateTotalCost();
};

struct Routes {
  // Cheapest first.
  std::vector<Route> All;
  // Total cost of the last kept route once the list is full; 0 before.
  float maxCost = 0;
  int maxRoutes = 1;

  // Keeps a copy of the route when it is not costlier than maxCost.
  void add(const Route& r);
  void clean();
};

struct RoutingProfile {
  std::string ID;
  std::string Name;
  // Hop counts include the home hub.
  int MinHops = 0;
  int MaxHops = 0;
  int MaxExtraHops = 0;
  float MaxExtraCost = 0;
};

extern const RoutingProfile RoutingProfileHome;
extern const RoutingProfile RoutingProfileSingleHop;
extern const RoutingProfile RoutingProfileDoubleHop;
extern const RoutingProfile RoutingProfileTripleHop;

// The profile with this ID; any other ID selects the double-hop profile.
const RoutingProfile& GetRoutingProfile(std::string_view id);

enum routeCompliance { routeOk = 0, routeNonCompliant = 1, routeDisqualified = 2 };

// Routes to the hubs nearest to ip. Takes the map's read lock; the location
// of ip is looked up without it. A search changes nothing of the map, so
// searches run side by side and only hub updates wait for them.
Result<Routes> FindRoutes(Map& m, const firewall::network::netutils::IP& ip, const Options* opts,
                          int maxRoutes);
// Routes to one hub, which counts as a destination of proximity 0. Takes the
// map's read lock.
Result<Routes> FindRouteToHub(Map& m, std::string_view hubID, const Options* opts, int maxRoutes);

struct nearbyPins;
// The search. It leaves out every branch from which no destination can be
// reached within the hops the profile has left, so its cost follows the
// lanes around the destinations rather than the lanes per hub to the power
// of the hop count. REQUIRES: the map lock (read or write).
Result<Routes> findRoutes(Map& m, const nearbyPins& dsts, const Options& opts, int maxRoutes);
// The same search walking every branch up to the profile's bounds: what the
// pruned search must find exactly. REQUIRES: the map lock.
Result<Routes> findRoutesUnpruned(Map& m, const nearbyPins& dsts, const Options& opts,
                                  int maxRoutes);

}  // namespace privnet::navigator
