/*
 * Finds the cheapest routes from the home hub to a set of candidate hubs. FindRoutes and
 * FindRouteToHub work out the candidates under the map's read lock and pass them to findRoutes,
 * which runs one search object. The search extends a path lane by lane, and compliance() decides
 * whether each new hop is dropped, extended or may end the route. Finished paths go to
 * Routes::add, which keeps the list sorted and capped; the cost limit it sets once the list is
 * full then cuts later branches.
 */
#include "privnet/navigator/route.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/log/log.hpp"
#include "privnet/navigator/nearest.hpp"

namespace privnet::navigator {

namespace errors = foundation::errors;
namespace log = foundation::log;
using firewall::network::netutils::IP;

// The four numbers are MinHops, MaxHops, MaxExtraHops and MaxExtraCost. Double-hop's 2 to 3 means
// the home hub plus one or two more. With home's maximum of 1 the search can add no hop at all, so
// FindRoutes answers that profile without searching.
const RoutingProfile RoutingProfileHome{"home", "Plain VPN Mode", 1, 1, 0, 0};
const RoutingProfile RoutingProfileSingleHop{"single-hop", "Speed Focused", 1, 2, 1, 10000};
const RoutingProfile RoutingProfileDoubleHop{"double-hop", "Balanced", 2, 3, 2, 10000};
const RoutingProfile RoutingProfileTripleHop{"triple-hop", "Privacy Focused", 3, 4, 3, 10000};

const RoutingProfile& GetRoutingProfile(std::string_view id) {
  for (const auto* p : {&RoutingProfileHome, &RoutingProfileSingleHop, &RoutingProfileDoubleHop,
                        &RoutingProfileTripleHop}) {
    if (p->ID == id) return *p;
  }
  return RoutingProfileDoubleHop;
}

namespace {

inline constexpr float activeTerminalDiscount = 0.9f;

Error invalidMaxRoutes(int n) {
  return errors::Errorf("invalid maximum routes {}: at least one route must be requested", n);
}

// Breaks ties between equally costly routes, so that their order does not depend on when they were
// found.
bool lessByHubIDs(const Route& a, const Route& b) {
  return std::lexicographical_compare(
      a.Path.begin(), a.Path.end(), b.Path.begin(), b.Path.end(),
      [](const Hop& x, const Hop& y) { return x.pin->ID() < y.pin->ID(); });
}

// What the search needs of a pin, worked out once per search. The map lock
// keeps the map's part stable; the pin's connection is read once under its
// lock.
struct pinInfo {
  // Null when the map no longer lists the hub; explore, canReach and hop then pass it over.
  PinPtr pin;
  bool transit = false;
  int8_t destination = -1;  // -1: not asked yet
  // Index into the destination list, -1 when the hub is not in it.
  int candidate = -1;       // first destination candidate of this hub
  bool active = false;      // has an active terminal
  bool connected = false;   // has a connection with a route of 2+ hops
  std::string connPrev;     // the hub before the last hop of that route
  // reach[k]: whether a destination lies within k lanes over transit pins;
  // -1 not worked out yet.
  std::array<int8_t, 8> reach{-1, -1, -1, -1, -1, -1, -1, -1};
};

// Serves a single search: run() moves the routes out. It keeps raw pin pointers and a reference to
// the destination list, so the map lock and that list must outlast it.
class search {
 public:
  search(Map& m, const nearbyPins& dsts, const Options& opts, int maxRoutes, bool prune)
      : m_(m),
        dsts_(dsts),
        transit_(opts.Matcher(HubType::TransitHub, m.intel)),
        dest_(opts.Matcher(HubType::DestinationHub, m.intel)),
        profile_(GetRoutingProfile(opts.RoutingProfile)),
        prune_(prune) {
    routes_.maxRoutes = maxRoutes;
    // A hub can be listed twice, once per address family. With entries at 90 and 80 the first,
    // nearer one sets the destination cost.
    for (size_t i = 0; i < dsts.pins.size(); ++i) {
      candidates_.emplace(dsts.pins[i].pin.get(), static_cast<int>(i));  // keeps the first
    }
    infos_.reserve(64);
  }

  Routes run() {
    if (prune_) {
      // The destinations a route can end at, in hub ID order: the order in
      // which a pin's lanes are walked.
      for (const auto& [p, idx] : candidates_) {
        pinInfo& i = info(p);
        // The transit matcher counts here too, because hop() turns away a pin it rejects before
        // asking whether the pin is a destination.
        if (i.pin && i.transit && isDestination(i)) dests_.push_back(&i);
      }
      // Both ways of walking must meet routes in the same order: each route kept can change the
      // best route and the cost limit that later branches are measured against.
      std::sort(dests_.begin(), dests_.end(),
                [](const pinInfo* a, const pinInfo* b) { return a->pin->ID() < b->pin->ID(); });
      if (dests_.empty()) return std::move(routes_);
    }
    pinInfo& home = info(m_.home.get());
    push(&home, 0);
    explore(*m_.home);
    return std::move(routes_);
  }

 private:
  struct step {
    pinInfo* info;
    // Without the active terminal discount, as it ends up in Hop::Cost; total has the discount
    // applied. A cost of 20 at an active pin adds 18 to total.
    float cost;
    float total;  // hop costs so far, in path order
  };

  // Fills the entry on first use and returns it unchanged afterwards, so one search sees a single
  // state of each pin's connection even if it changes meanwhile.
  pinInfo& info(const Pin* p) {
    auto [it, inserted] = infos_.try_emplace(p);
    pinInfo& i = it->second;
    if (!inserted) return i;
    if (auto f = m_.all.find(p->ID()); f != m_.all.end()) i.pin = f->second;
    i.transit = transit_(*p);
    if (auto c = candidates_.find(p); c != candidates_.end()) i.candidate = c->second;
    p->Lock();
    auto conn = p->Connection;
    // Released before HasActiveTerminal, which takes the pin's lock itself.
    p->Unlock();
    i.active = p->HasActiveTerminal();
    if (conn && conn->Route) {
      auto ids = conn->Route->HubIDs();
      if (ids.size() >= 2) {
        i.connected = true;
        i.connPrev = ids[ids.size() - 2];
      } else {
        log::Errorf(
            "navigator: expected active connection to {} to have 2 hops or more on path, but it "
            "had {}",
            p->String(), ids.size());
      }
    }
    return i;
  }

  void push(pinInfo* i, float cost) {
    float c = i->active ? cost * activeTerminalDiscount : cost;
    float total = path_.empty() ? c : path_.back().total + c;
    path_.push_back(step{i, cost, total});
  }
  void pop() { path_.pop_back(); }
  float total() const { return path_.back().total; }

  routeCompliance compliance() const {
    const int n = static_cast<int>(path_.size());
    // Too short to end here, even at a destination: hop() walks on through it.
    if (n < profile_.MinHops) return routeNonCompliant;
    if (n > profile_.MaxHops) return routeDisqualified;
    if (n > 1) {
      const pinInfo* last = path_.back().info;
      for (int i = 0; i < n - 1; ++i) {
        // Comparing pointers is enough to find a repeated hub, since info() keeps one entry per
        // pin.
        if (path_[i].info == last) return routeDisqualified;
      }
      // A hub that is already connected can only be entered from the hub before it on that
      // connection's route. With a connection over H-B-D, the path H-A-D is dropped and H-B-D
      // stays.
      if (last->connected && path_[n - 2].info->pin->ID() != last->connPrev) {
        return routeDisqualified;
      }
    }
    if (routes_.All.empty()) return routeOk;
    const Route& best = routes_.All.front();
    // The limits are relative to the cheapest route found so far, so they can tighten while the
    // search runs. total() holds the hop costs alone, whereas TotalCost includes the destination
    // cost.
    if (total() > best.TotalCost + profile_.MaxExtraCost) return routeDisqualified;
    if (n <= static_cast<int>(best.Path.size()) + profile_.MaxExtraHops) return routeOk;
    return routeDisqualified;
  }

  bool isDestination(pinInfo& i) {
    if (i.candidate < 0) return false;
    // The matcher runs once per candidate; callers must have checked that the pin is not null.
    if (i.destination < 0) i.destination = dest_(*i.pin) ? 1 : 0;
    return i.destination == 1;
  }

  void keep(const nearbyPin& dst) {
    Route r;
    r.Path.reserve(path_.size());
    for (const auto& s : path_) r.Path.push_back(Hop{s.info->pin, {}, s.cost});
    r.DstCost = dst.DstCost();
    r.recalculateTotalCost();
    routes_.add(r);
  }

  // Whether a destination lies within k lanes of the pin, over pins the
  // transit matcher accepts. Walks may repeat pins and ignore every other
  // bound, so a branch this rules out could never have ended at a
  // destination: leaving it out changes nothing that the search finds.
  bool canReach(pinInfo& i, int k) {
    if (isDestination(i)) return true;
    if (k <= 0) return false;
    // Too deep for the table, so the branch is kept rather than ruled out. The present profiles
    // ask for at most k = 4 - 1 - 1 = 2.
    if (static_cast<size_t>(k) >= i.reach.size()) return true;
    int8_t& known = i.reach[static_cast<size_t>(k)];
    if (known >= 0) return known == 1;
    bool found = false;
    // With one lane left, looking up the few destinations is cheaper than walking a longer list of
    // lanes. They have passed the transit matcher already.
    if (k == 1 && dests_.size() < i.pin->ConnectedTo.size()) {
      for (pinInfo* d : dests_) {
        auto f = i.pin->ConnectedTo.find(d->pin->ID());
        if (f != i.pin->ConnectedTo.end() && f->second.Pin) {
          found = true;
          break;
        }
      }
    } else {
      for (const auto& [id, lane] : i.pin->ConnectedTo) {
        if (!lane.Pin) continue;
        pinInfo& peer = info(lane.Pin);
        if (peer.transit && peer.pin && canReach(peer, k - 1)) {
          found = true;
          break;
        }
      }
    }
    known = found ? 1 : 0;
    return found;
  }

  // For double-hop (MaxHops 3), the path at the home hub has size 1 and left is 1: a peer is worth
  // trying if it is a destination or one lane away from one. At size 2 left is 0 and the peer
  // itself must be a destination.
  void explore(const Pin& from) {
    if (prune_) {
      // Lanes left after the next hop.
      const int left = profile_.MaxHops - static_cast<int>(path_.size()) - 1;
      if (left < 0) return;  // any next hop is one too many
      if (left == 0 && dests_.size() < from.ConnectedTo.size()) {
        // Only a destination can come next: look the destinations up in
        // lane order instead of walking every lane.
        for (pinInfo* d : dests_) {
          auto f = from.ConnectedTo.find(d->pin->ID());
          if (f != from.ConnectedTo.end()) hop(f->second);
        }
        return;
      }
      for (const auto& [id, lane] : from.ConnectedTo) {
        if (!lane.Pin) continue;
        pinInfo& peer = info(lane.Pin);
        if (!peer.transit || !peer.pin || !canReach(peer, left)) continue;
        hop(lane);
      }
      return;
    }
    for (const auto& [id, lane] : from.ConnectedTo) hop(lane);
  }

  // Tries the lane as the next hop.
  void hop(const Lane& lane) {
    if (!lane.Pin) return;
    pinInfo& peer = info(lane.Pin);
    if (!peer.transit || !peer.pin) return;
    push(&peer, lane.Cost + lane.Pin->Cost);
    // The limit is set once the list is full. An equal cost passes, because the route may still
    // win on hub IDs.
    if (routes_.maxCost > 0 && total() > routes_.maxCost) {
      pop();
      return;
    }
    switch (compliance()) {
      case routeDisqualified:
        break;
      case routeNonCompliant:
        explore(*lane.Pin);
        break;
      case routeOk:
        // A destination ends the branch, so a path of sufficient length is not extended through
        // one candidate to reach another.
        if (isDestination(peer)) {
          keep(dsts_.pins[static_cast<size_t>(peer.candidate)]);
        } else {
          explore(*lane.Pin);
        }
        break;
    }
    pop();
  }

  Map& m_;
  const nearbyPins& dsts_;
  PinMatcher transit_, dest_;
  const RoutingProfile& profile_;
  const bool prune_;
  // The destinations by hub ID (pruned search only).
  std::vector<pinInfo*> dests_;
  Routes routes_;
  std::vector<step> path_;
  std::unordered_map<const Pin*, int> candidates_;
  // path_ and dests_ point into this map, and canReach holds references across inserts. That works
  // because unordered_map does not move its elements when it grows.
  std::unordered_map<const Pin*, pinInfo> infos_;
};

}  // namespace

std::vector<std::string> Route::HubIDs() const {
  std::vector<std::string> ids;
  ids.reserve(Path.size());
  for (const auto& h : Path) ids.push_back(h.pin ? h.pin->ID() : h.HubID);
  return ids;
}

Route Route::CopyUpTo(size_t n) const {
  Route r;
  if (n == 0 || n > Path.size()) n = Path.size();
  // DstCost and Algorithm are not carried over and keep their defaults.
  r.Path.assign(Path.begin(), Path.begin() + static_cast<std::ptrdiff_t>(n));
  r.TotalCost = TotalCost;
  return r;
}

std::string Route::String() const {
  std::string out;
  for (const auto& h : Path) {
    out += fmt::format("=> {:.2f}$ {} ", h.Cost, h.pin ? h.pin->String() : h.HubID);
  }
  out += fmt::format("=> {:.2f}$", DstCost);
  return out;
}

// With a destination cost of 1000, a hop of 20 at an active pin and a plain hop of 10, the total
// is 1000 + 18 + 10 = 1028.
void Route::recalculateTotalCost() {
  TotalCost = DstCost;
  for (const auto& h : Path) {
    TotalCost += (h.pin && h.pin->HasActiveTerminal()) ? h.Cost * activeTerminalDiscount : h.Cost;
  }
}

void Routes::add(const Route& r) {
  if (maxCost > 0 && r.TotalCost > maxCost) return;
  // The copy keeps the destination cost: callers compare routes by it.
  Route c;
  c.Path = r.Path;
  c.DstCost = r.DstCost;
  c.TotalCost = r.TotalCost;
  All.push_back(std::move(c));
  clean();
}

void Routes::clean() {
  std::stable_sort(All.begin(), All.end(), [](const Route& a, const Route& b) {
    if (a.TotalCost != b.TotalCost) return a.TotalCost < b.TotalCost;
    return lessByHubIDs(a, b);
  });
  if (maxRoutes >= 0 && All.size() > static_cast<size_t>(maxRoutes)) {
    All.resize(static_cast<size_t>(maxRoutes));
  }
  // Two routes at 1020 and 1025 with maxRoutes 2 set the limit to 1025. While the list is short,
  // maxCost stays 0, which add() and hop() read as no limit.
  if (maxRoutes > 0 && All.size() == static_cast<size_t>(maxRoutes)) maxCost = All.back().TotalCost;
}

namespace {

Result<Routes> runSearch(Map& m, const nearbyPins& dsts, const Options& opts, int maxRoutes,
                         bool prune) {
  if (!m.home) return errors::Unexpected(ErrHomeHubUnset());
  if (maxRoutes < 1) return errors::Unexpected(invalidMaxRoutes(maxRoutes));
  Routes routes = search(m, dsts, opts, maxRoutes, prune).run();
  if (routes.All.empty()) return errors::Unexpected(errors::New("failed to find any routes"));
  // Done after the search, so that routes dropped on the way cost no string copies.
  for (auto& r : routes.All) {
    r.Algorithm = opts.RoutingProfile;
    for (auto& h : r.Path) h.HubID = h.pin->ID();
  }
  return routes;
}

}  // namespace

Result<Routes> findRoutes(Map& m, const nearbyPins& dsts, const Options& opts, int maxRoutes) {
  return runSearch(m, dsts, opts, maxRoutes, true);
}

Result<Routes> findRoutesUnpruned(Map& m, const nearbyPins& dsts, const Options& opts,
                                  int maxRoutes) {
  return runSearch(m, dsts, opts, maxRoutes, false);
}

// Works in two locked phases with the location lookup between them. The home profile returns from
// the first phase and needs no location.
Result<Routes> FindRoutes(Map& m, const IP& ip, const Options* opts, int maxRoutes) {
  if (maxRoutes < 1) return errors::Unexpected(invalidMaxRoutes(maxRoutes));
  const Options o = opts ? *opts : DefaultOptions();
  auto checkMap = [&]() -> Error {
    if (m.isEmpty()) return ErrEmptyMap();
    if (!m.home) return ErrHomeHubUnset();
    return {};
  };
  {
    std::shared_lock l(m.Mutex());
    if (auto err = checkMap()) return errors::Unexpected(err);
    if (o.RoutingProfile == RoutingProfileHome.ID) {
      Route r;
      r.Path.push_back(Hop{m.home, m.home->ID(), 0});
      r.Algorithm = RoutingProfileHome.ID;
      Routes routes;
      routes.maxRoutes = maxRoutes;
      routes.All.push_back(std::move(r));
      return routes;
    }
  }
  // The lookup may wait for the location database: not under the map lock.
  firewall::intel::Entity e;
  e.SetIP(ip);
  auto loc = m.locationSource()->Locate(foundation::concurrency::Context::Background(), e);
  if (!loc) {
    return errors::Unexpected(errors::Wrap(
        errors::Errorf("no location known for {}", ip.String()), "failed to get IP location"));
  }
  std::shared_lock l(m.Mutex());
  // The map may have been emptied or lost its home hub while the lock was released.
  if (auto err = checkMap()) return errors::Unexpected(err);
  const bool v4 = ip.Is4();
  // The target has a location in one address family, so the other argument is null. maxRoutes also
  // serves as the maximum for the pin list.
  auto nearby = findNearestPins(m, v4 ? loc.get() : nullptr, v4 ? nullptr : loc.get(),
                                o.Matcher(HubType::DestinationHub, m.intel), maxRoutes);
  if (!nearby) return errors::Unexpected(nearby.error());
  return findRoutes(m, *nearby, o, maxRoutes);
}

Result<Routes> FindRouteToHub(Map& m, std::string_view hubID, const Options* opts, int maxRoutes) {
  if (maxRoutes < 1) return errors::Unexpected(invalidMaxRoutes(maxRoutes));
  const Options o = opts ? *opts : DefaultOptions();
  std::shared_lock l(m.Mutex());
  auto it = m.all.find(hubID);
  if (it == m.all.end()) return errors::Unexpected(ErrHubNotFound());
  nearbyPins dsts;
  // Proximity 0 adds the same destination cost to each route, which leaves their order to the hop
  // costs.
  dsts.pins.push_back(nearbyPin{it->second, 0});
  return findRoutes(m, dsts, o, maxRoutes);
}

}  // namespace privnet::navigator
