// Route search and nearest hubs on a generated map of 300 pins with about 8
// lanes each, against the same jobs done plainly over arrays: a scan of the
// pins' proximities keeping the best candidates, and a bounded depth-first
// search over adjacency arrays with the same hop, cost and extra bounds.
//
// At scale: triple-hop routes to one hub on 1,000 pins with 50, 100 and 200
// lanes per pin; loading 100, 1,000 and 10,000 hub records through hub
// updates, and one more update on maps of those sizes; an update that drops a
// lane and a hub's removal on maps of 1,000 and 8,000 hubs; the same update
// twice with about 50 and 255 lanes per hub; nearest hubs among 100, 1,000
// and 10,000 pins.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/in_turn.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/navigator/map.hpp"
#include "privnet/navigator/nearest.hpp"
#include "privnet/navigator/route.hpp"

namespace {

namespace nav = privnet::navigator;
namespace geoip = firewall::intel::geoip;

constexpr int kPins = 300;
constexpr int kLanesPerPinHalf = 4;  // each pin starts 4 lanes: about 8 per pin
constexpr int kMaxRoutes = 5;

// Every address is at the target location.
class FixedLocations : public nav::LocationSource {
 public:
  explicit FixedLocations(geoip::Location target) : target_(std::move(target)) {}
  std::shared_ptr<geoip::Location> Locate(const nav::Context&, firewall::intel::Entity&) override {
    return std::make_shared<geoip::Location>(target_);
  }
  float Proximity(const geoip::Location& from, const geoip::Location& to) override {
    return from.EstimateNetworkProximity(to);
  }

 private:
  geoip::Location target_;
};

geoip::Location RandomLocation(std::mt19937& rng) {
  static const char* countries[] = {"DE", "FR", "US", "JP", "BR", "AT", "NL", "CA"};
  geoip::Location l;
  l.Country.ISOCode = countries[rng() % 8];
  l.Coordinates.Latitude = std::uniform_real_distribution<double>(-60, 60)(rng);
  l.Coordinates.Longitude = std::uniform_real_distribution<double>(-180, 180)(rng);
  l.Coordinates.AccuracyRadius = 50;
  l.AutonomousSystemNumber = 100 + rng() % 40;
  return l;
}

// The map and the same graph as arrays (index = position in hub-ID order).
struct World {
  nav::MapPtr m;
  geoip::Location target;
  std::shared_ptr<FixedLocations> locs;
  std::vector<std::vector<std::pair<int, float>>> adj;
  std::vector<float> pinCost;
  std::vector<geoip::Location> loc;
  int home = 0;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    std::mt19937 rng(4711);
    w->target = RandomLocation(rng);
    w->locs = std::make_shared<FixedLocations>(w->target);
    w->m = nav::Map::New("bench", false);
    w->m->SetLocationSource(w->locs);
    std::vector<nav::PinPtr> pins;
    for (int i = 0; i < kPins; ++i) {
      auto id = fmt::format("hub-{:03}", i);
      auto p = std::make_shared<nav::Pin>(id, w->m);
      auto h = std::make_shared<privnet::hub::Hub>();
      h->ID = id;
      p->Hub = h;
      p->State = static_cast<nav::PinState>(nav::StateReachable | nav::StateActive |
                                            nav::StateHasRequiredInfo);
      p->Cost = std::uniform_real_distribution<float>(0, 20)(rng);
      p->LocationV4 = std::make_shared<geoip::Location>(RandomLocation(rng));
      pins.push_back(p);
      w->loc.push_back(*p->LocationV4);
      w->pinCost.push_back(p->Cost);
    }
    w->adj.resize(kPins);
    for (int i = 0; i < kPins; ++i) {
      for (int k = 0; k < kLanesPerPinHalf; ++k) {
        int j = static_cast<int>(rng() % kPins);
        if (j == i || pins[i]->ConnectedTo.count(pins[j]->ID())) continue;
        float cost = std::uniform_real_distribution<float>(10, 200)(rng);
        pins[i]->ConnectedTo[pins[j]->ID()] = nav::Lane{pins[j].get(), 100000000, {}, cost, true};
        pins[j]->ConnectedTo[pins[i]->ID()] = nav::Lane{pins[i].get(), 100000000, {}, cost, true};
      }
    }
    // Arrays in the same lane order (hub-ID order) as the map.
    for (int i = 0; i < kPins; ++i) {
      for (const auto& [id, lane] : pins[i]->ConnectedTo) {
        w->adj[i].emplace_back(std::stoi(id.substr(4)), lane.Cost);
      }
    }
    std::unique_lock l(w->m->Mutex());
    for (auto& p : pins) w->m->all[p->ID()] = p;
    pins[0]->State = static_cast<nav::PinState>(pins[0]->State | nav::StateIsHomeHub);
    w->m->home = pins[0];
    return w;
  }();
  return *w;
}

// The plain nearest-candidate scan: proximity per pin, best maxPins kept
// within the cut-off (at least three).
struct Cand {
  int pin;
  float prox;
};
std::vector<Cand> PlainNearest(const World& w, int maxMatches, bool skipHome) {
  std::vector<Cand> c;
  c.reserve(kPins);
  for (int i = 0; i < kPins; ++i) {
    if (skipHome && i == w.home) continue;
    c.push_back({i, w.locs->Proximity(w.loc[i], w.target)});
  }
  size_t keep = std::min(c.size(), static_cast<size_t>(std::max(maxMatches, 3)));
  std::partial_sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(keep), c.end(),
                    [](const Cand& a, const Cand& b) {
                      return a.prox != b.prox ? a.prox > b.prox : a.pin < b.pin;
                    });
  c.resize(keep);
  while (c.size() > 3 && c.back().prox < c.front().prox - 50) c.pop_back();
  return c;
}

// The plain bounded search with the double-hop bounds.
class PlainSearch {
 public:
  PlainSearch(const World& w, const std::vector<Cand>& dsts) : w_(w), dstCost_(kPins, -1) {
    for (auto it = dsts.rbegin(); it != dsts.rend(); ++it) {
      float d = 100 - it->prox;
      dstCost_[static_cast<size_t>(it->pin)] = d * d / 10;
    }
  }
  int run() {
    path_.assign(1, {w_.home, 0});
    explore(w_.home);
    return static_cast<int>(routes_.size());
  }

 private:
  struct Kept {
    float total;
    std::vector<int> path;
  };
  void explore(int from) {
    for (const auto& [peer, laneCost] : w_.adj[static_cast<size_t>(from)]) {
      float total = path_.back().second + laneCost + w_.pinCost[static_cast<size_t>(peer)];
      if (maxCost_ > 0 && total > maxCost_) continue;
      const int n = static_cast<int>(path_.size()) + 1;
      if (n > 3) continue;
      bool seen = false;
      for (const auto& s : path_) seen |= s.first == peer;
      if (seen) continue;
      if (!routes_.empty() && (total > routes_.front().total + 10000 ||
                               n > static_cast<int>(routes_.front().path.size()) + 2)) {
        continue;
      }
      path_.emplace_back(peer, total);
      if (n >= 2 && dstCost_[static_cast<size_t>(peer)] >= 0) {
        keep(total + dstCost_[static_cast<size_t>(peer)]);
      } else {
        explore(peer);
      }
      path_.pop_back();
    }
  }
  void keep(float total) {
    if (maxCost_ > 0 && total > maxCost_) return;
    Kept k{total, {}};
    for (const auto& s : path_) k.path.push_back(s.first);
    auto at = std::upper_bound(routes_.begin(), routes_.end(), total,
                               [](float t, const Kept& r) { return t < r.total; });
    routes_.insert(at, std::move(k));
    if (routes_.size() > kMaxRoutes) routes_.pop_back();
    if (routes_.size() == kMaxRoutes) maxCost_ = routes_.back().total;
  }

  const World& w_;
  std::vector<float> dstCost_;
  std::vector<std::pair<int, float>> path_;
  std::vector<Kept> routes_;
  float maxCost_ = 0;
};

void BM_FindRoutesDoubleHop(benchmark::State& state) {
  World& w = TheWorld();
  auto ip = *firewall::network::netutils::IP::Parse("192.0.2.1");
  auto opts = nav::DefaultOptions();
  size_t ours = 0, base = 0;
  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&]() -> std::string {
        auto rs = nav::FindRoutes(*w.m, ip, &opts, kMaxRoutes);
        if (!rs) return rs.error().Message();
        ours = rs->All.size();
        return {};
      },
      "plain_dfs_us",
      [&]() -> std::string {
        auto dsts = PlainNearest(w, kMaxRoutes, false);
        base = static_cast<size_t>(PlainSearch(w, dsts).run());
        return base == 0 ? "plain search found no route" : "";
      });
  state.counters["routes"] = static_cast<double>(ours);
  state.counters["plain_routes"] = static_cast<double>(base);
}
BENCHMARK(BM_FindRoutesDoubleHop)->UseManualTime();

// The navigator's search for the destination hubs nearest to w's target;
// counts them in found.
template <class W>
std::string OursNearest(W& w, size_t& found) {
  auto hubs = nav::FindNearestHubs(*w.m, &w.target, nullptr, nullptr,
                                   nav::HubType::DestinationHub, kMaxRoutes);
  if (!hubs) return hubs.error().Message();
  found = hubs->size();
  return {};
}

void BM_FindNearestHubs(benchmark::State& state) {
  World& w = TheWorld();
  size_t ours = 0;
  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&] { return OursNearest(w, ours); },
      "plain_scan_us",
      [&]() -> std::string {
        auto c = PlainNearest(w, kMaxRoutes, true);
        benchmark::DoNotOptimize(c.data());
        return c.empty() ? "no candidates" : "";
      });
  state.counters["hubs"] = static_cast<double>(ours);
}
BENCHMARK(BM_FindNearestHubs)->UseManualTime();


// Route search at scale: 1,000 pins, each starting lanes/2 lanes to random
// peers (about `lanes` per pin), lane costs from random latencies and
// capacities, pin costs by random loads. The baseline is one breadth-first
// pass over the same graph as arrays: the cost of touching every lane once.
struct BigWorld {
  nav::MapPtr m;
  std::string dst;
  std::vector<std::vector<int>> adj;
};

BigWorld& Big(int pins, int lanes) {
  static auto* worlds = new std::map<std::pair<int, int>, BigWorld*>();
  auto& w = (*worlds)[{pins, lanes}];
  if (w) return *w;
  w = new BigWorld;
  std::mt19937 rng(static_cast<unsigned>(pins * 1000 + lanes));
  w->m = nav::Map::New(fmt::format("big{}x{}", pins, lanes), false);
  std::vector<nav::PinPtr> ps;
  for (int i = 0; i < pins; ++i) {
    auto id = fmt::format("hub-{:05}", i);
    auto p = std::make_shared<nav::Pin>(id, w->m);
    auto h = std::make_shared<privnet::hub::Hub>();
    h->ID = id;
    p->Hub = h;
    p->State = static_cast<nav::PinState>(nav::StateReachable | nav::StateActive |
                                          nav::StateHasRequiredInfo);
    p->Cost = nav::loadCost(static_cast<int64_t>(rng() % 101));
    ps.push_back(p);
  }
  w->adj.resize(static_cast<size_t>(pins));
  for (int i = 0; i < pins; ++i) {
    for (int k = 0; k < lanes / 2; ++k) {
      int j = static_cast<int>(rng() % static_cast<unsigned>(pins));
      if (j == i || ps[i]->ConnectedTo.count(ps[j]->ID())) continue;
      std::chrono::nanoseconds lat(std::chrono::milliseconds(1 + rng() % 150));
      int64_t cap = 10000000 + static_cast<int64_t>(rng() % 990) * 1000000;
      float cost = nav::CalculateLaneCost(lat, cap);
      ps[i]->ConnectedTo[ps[j]->ID()] = nav::Lane{ps[j].get(), cap, lat, cost, true};
      ps[j]->ConnectedTo[ps[i]->ID()] = nav::Lane{ps[i].get(), cap, lat, cost, true};
      w->adj[static_cast<size_t>(i)].push_back(j);
      w->adj[static_cast<size_t>(j)].push_back(i);
    }
  }
  std::unique_lock l(w->m->Mutex());
  for (auto& p : ps) w->m->all[p->ID()] = p;
  ps[0]->State = static_cast<nav::PinState>(ps[0]->State | nav::StateIsHomeHub);
  w->m->home = ps[0];
  w->dst = ps[static_cast<size_t>(pins / 2 + 7)]->ID();
  return *w;
}

int BreadthFirstPass(const BigWorld& w) {
  std::vector<char> seen(w.adj.size(), 0);
  std::deque<int> q{0};
  seen[0] = 1;
  int visited = 0;
  while (!q.empty()) {
    int p = q.front();
    q.pop_front();
    ++visited;
    for (int peer : w.adj[static_cast<size_t>(p)]) {
      if (!seen[static_cast<size_t>(peer)]) {
        seen[static_cast<size_t>(peer)] = 1;
        q.push_back(peer);
      }
    }
  }
  return visited;
}

void BM_RouteToHubTripleHop(benchmark::State& state) {
  BigWorld& w = Big(1000, static_cast<int>(state.range(0)));
  nav::Options opts;
  opts.RoutingProfile = "triple-hop";
  size_t ours = 0;
  bench::TimeInTurn<std::milli>(
      state, "ours_ms",
      [&]() -> std::string {
        auto rs = nav::FindRouteToHub(*w.m, w.dst, &opts, kMaxRoutes);
        if (!rs) return rs.error().Message();
        ours = rs->All.size();
        return {};
      },
      "one_pass_ms",
      [&]() -> std::string {
        return BreadthFirstPass(w) == static_cast<int>(w.adj.size()) ? "" : "map not connected";
      });
  state.counters["routes"] = static_cast<double>(ours);
}
BENCHMARK(BM_RouteToHubTripleHop)->Arg(50)->Arg(100)->Arg(200)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// Hub records as the hub store holds them: a unique IPv4 address, an active
// key, the required information and lanes to random peers, each announced by
// both ends: every hub starts `picks` lanes, so it has about twice as many.
std::vector<std::shared_ptr<privnet::hub::Hub>>& Records(int n, int picks = 4) {
  static auto* sets =
      new std::map<std::pair<int, int>, std::vector<std::shared_ptr<privnet::hub::Hub>>*>();
  auto& set = (*sets)[{n, picks}];
  if (set) return *set;
  set = new std::vector<std::shared_ptr<privnet::hub::Hub>>();
  std::mt19937 rng(static_cast<unsigned>(n * 1000 + picks));
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(privnet::hub::Now().time_since_epoch())
          .count() +
      86400;
  std::vector<std::shared_ptr<privnet::hub::Status>> statuses;
  for (int i = 0; i < n; ++i) {
    auto h = std::make_shared<privnet::hub::Hub>();
    h->ID = fmt::format("LoadHub{:06}", i);
    h->Map = "load";
    auto info = std::make_shared<privnet::hub::Announcement>();
    info->ID = h->ID;
    info->Name = h->ID;
    info->Group = "group";
    info->ContactAddress = "ops@example.com";
    info->ContactService = "email";
    info->Hosters = {"hoster"};
    info->Datacenter = "dc1";
    info->IPv4 = firewall::network::netutils::IP::V4(10, static_cast<uint8_t>(i >> 16),
                                                      static_cast<uint8_t>(i >> 8),
                                                      static_cast<uint8_t>(i));
    info->Transports = {"tcp:17"};
    h->Info = info;
    auto st = std::make_shared<privnet::hub::Status>();
    st->Version = "1.0.0";
    st->Load = static_cast<int64_t>(rng() % 100);
    auto k = std::make_shared<privnet::hub::Key>();
    k->Scheme = "ecdh";
    k->Expires = expires;
    st->Keys["key1"] = k;
    statuses.push_back(st);
    set->push_back(h);
  }
  std::vector<std::set<int>> linked(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < picks && n > 1; ++k) {
      int j = static_cast<int>(rng() % static_cast<unsigned>(n));
      auto& li = linked[static_cast<size_t>(i)];
      auto& lj = linked[static_cast<size_t>(j)];
      // At most 255 lanes per hub, as a status may announce.
      if (j == i || li.size() >= 255 || lj.size() >= 255 || !li.insert(j).second) continue;
      lj.insert(i);
      int64_t lat = static_cast<int64_t>(1 + rng() % 150) * 1000000;
      int64_t cap = 10000000 + static_cast<int64_t>(rng() % 990) * 1000000;
      for (auto [a, b] : {std::pair{i, j}, std::pair{j, i}}) {
        auto l = std::make_shared<privnet::hub::Lane>();
        l->ID = (*set)[static_cast<size_t>(b)]->ID;
        l->Latency = lat;
        l->Capacity = cap;
        statuses[static_cast<size_t>(a)]->Lanes.push_back(l);
      }
    }
  }
  for (int i = 0; i < n; ++i) (*set)[static_cast<size_t>(i)]->Status = statuses[static_cast<size_t>(i)];
  return *set;
}

// Every address has the same location: locating costs a copy.
std::shared_ptr<FixedLocations> SameLocation() {
  static auto* l = new std::shared_ptr<FixedLocations>(std::make_shared<FixedLocations>(
      [] {
        std::mt19937 rng(7);
        return RandomLocation(rng);
      }()));
  return *l;
}

// The plain bookkeeping of a load: each record into a table by ID and one
// by address, and a lookup per announced lane.
size_t PlainLoad(const std::vector<std::shared_ptr<privnet::hub::Hub>>& recs) {
  std::map<std::string, const privnet::hub::Hub*> byID;
  std::map<firewall::network::netutils::IP, const privnet::hub::Hub*> byIP;
  size_t lanes = 0;
  for (const auto& h : recs) {
    byID[h->ID] = h.get();
    byIP[h->Info->IPv4] = h.get();
    for (const auto& l : h->Status->Lanes) lanes += byID.count(l->ID);
  }
  return lanes + byIP.size();
}

void BM_LoadHubs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& recs = Records(n);
  size_t pins = 0;
  bench::TimeInTurnSelfTimed<std::milli>(
      state, "ours_ms",
      [&](std::chrono::steady_clock::duration& took) -> std::string {
        auto t0 = std::chrono::steady_clock::now();
        auto m = nav::Map::New("load", false);
        m->SetLocationSource(SameLocation());
        for (const auto& h : recs) m->UpdateHub(h);
        m->WaitForWorkers();
        took = std::chrono::steady_clock::now() - t0;
        std::shared_lock l(m->Mutex());
        pins = m->all.size();
        return pins == recs.size() ? "" : "pins missing";
      },
      "plain_tables_ms",
      [&](std::chrono::steady_clock::duration& took) -> std::string {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(PlainLoad(recs));
        took = std::chrono::steady_clock::now() - t0;
        return {};
      });
  state.counters["pins"] = static_cast<double>(pins);
}
BENCHMARK(BM_LoadHubs)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// One more update of a hub on a loaded map, with the push it starts.
void BM_UpdateOneHub(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& recs = Records(n);
  static auto* maps = new std::map<int, nav::MapPtr>();
  auto& m = (*maps)[n];
  if (!m) {
    m = nav::Map::New("load", false);
    m->SetLocationSource(SameLocation());
    for (const auto& h : recs) m->UpdateHub(h);
    m->WaitForWorkers();
  }
  std::map<std::string, const privnet::hub::Hub*> byID;
  for (const auto& h : recs) byID[h->ID] = h.get();
  size_t i = 0;
  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&]() -> std::string {
        m->UpdateHub(recs[i % recs.size()]);
        m->WaitForWorkers();
        return {};
      },
      "plain_lookup_us",
      [&]() -> std::string {
        const auto& h = recs[i % recs.size()];
        size_t found = 0;
        for (const auto& l : h->Status->Lanes) found += byID.count(l->ID);
        benchmark::DoNotOptimize(found);
        ++i;
        return {};
      });
}
BENCHMARK(BM_UpdateOneHub)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

// A loaded map of n hubs with about 2 * picks lanes each and the first hub
// as home, so that lanes going matter to reachability.
nav::MapPtr LoadedMap(int n, int picks) {
  static auto* maps = new std::map<std::pair<int, int>, nav::MapPtr>();
  auto& m = (*maps)[{n, picks}];
  if (m) return m;
  auto& recs = Records(n, picks);
  m = nav::Map::New("load", false);
  m->SetLocationSource(SameLocation());
  for (const auto& h : recs) m->UpdateHub(h);
  m->SetHome(recs[0]->ID, nullptr);
  m->WaitForWorkers();
  return m;
}

// The status without its first lane.
std::shared_ptr<privnet::hub::Status> WithoutFirstLane(const privnet::hub::Status& st) {
  auto s = std::make_shared<privnet::hub::Status>(st);
  if (!s->Lanes.empty()) s->Lanes.erase(s->Lanes.begin());
  return s;
}

// The plain counterpart of a hub's update: a table lookup per lane.
size_t PlainLaneLookups(const std::map<std::string, size_t>& byID, const privnet::hub::Hub& h) {
  size_t found = 0;
  for (const auto& l : h.Status->Lanes) found += byID.count(l->ID);
  return found;
}

// Times op on one hub after another of a map of state.range(0) hubs with
// about 50 lanes each, in turn with the plain table lookups of the hub's
// lanes. op times its own part (what puts the map back stays out).
template <class Op>
void TimeChurnInTurn(benchmark::State& state, Op op) {
  const int n = static_cast<int>(state.range(0));
  auto& recs = Records(n, 25);
  auto m = LoadedMap(n, 25);
  std::map<std::string, size_t> byID;
  for (size_t k = 0; k < recs.size(); ++k) byID[recs[k]->ID] = k;
  size_t i = 1;
  auto hub = [&]() -> const std::shared_ptr<privnet::hub::Hub>& {
    return recs[1 + i % (recs.size() - 1)];
  };
  bench::TimeInTurnSelfTimed<std::micro>(
      state, "ours_us",
      [&](std::chrono::steady_clock::duration& took) -> std::string { return op(*m, hub(), took); },
      "plain_lookup_us",
      [&](std::chrono::steady_clock::duration& took) -> std::string {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(PlainLaneLookups(byID, *hub()));
        took = std::chrono::steady_clock::now() - t0;
        ++i;
        return {};
      });
}

// An update in which a hub stops announcing one of its lanes, on maps of
// 1,000 and 8,000 hubs with about 50 lanes each; the lane comes back
// (untimed) before the next round. The work should follow what the lane
// touches, not the size of the map.
void BM_UpdateDroppingLane(benchmark::State& state) {
  TimeChurnInTurn(state, [](nav::Map& m, const std::shared_ptr<privnet::hub::Hub>& h,
                            std::chrono::steady_clock::duration& took) -> std::string {
    auto full = h->Status;
    h->Status = WithoutFirstLane(*full);
    auto t0 = std::chrono::steady_clock::now();
    m.UpdateHub(h);
    m.WaitForWorkers();
    took = std::chrono::steady_clock::now() - t0;
    h->Status = full;
    m.UpdateHub(h);
    m.WaitForWorkers();
    return {};
  });
}
BENCHMARK(BM_UpdateDroppingLane)->Arg(1000)->Arg(8000)->UseManualTime();

// Removing a hub from maps of 1,000 and 8,000 hubs with about 50 lanes each;
// the hub comes back (untimed) before the next round.
void BM_RemoveHub(benchmark::State& state) {
  TimeChurnInTurn(state, [](nav::Map& m, const std::shared_ptr<privnet::hub::Hub>& h,
                            std::chrono::steady_clock::duration& took) -> std::string {
    auto t0 = std::chrono::steady_clock::now();
    m.RemoveHub(h->ID);
    m.WaitForWorkers();
    took = std::chrono::steady_clock::now() - t0;
    m.UpdateHub(h);
    m.WaitForWorkers();
    return m.GetPin(h->ID).second ? "" : "hub not back";
  });
}
BENCHMARK(BM_RemoveHub)->Arg(1000)->Arg(8000)->UseManualTime();

// The same record applied twice on a map of 1,000 hubs whose hubs have about
// 50 and at most 255 lanes each (the counter "lanes" gives the mean): the
// cost should grow with the lanes, not with their square.
void BM_SameUpdateTwice(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  // At 255 more picks than needed, so that most hubs reach the cap.
  const int picks = lanes < 255 ? lanes / 2 : 200;
  auto& recs = Records(1000, picks);
  auto m = LoadedMap(1000, picks);
  std::map<std::string, size_t> byID;
  for (size_t k = 0; k < recs.size(); ++k) byID[recs[k]->ID] = k;
  size_t i = 1;
  double laneCount = 0;
  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&]() -> std::string {
        const auto& h = recs[1 + i % (recs.size() - 1)];
        m->UpdateHub(h);
        m->UpdateHub(h);
        m->WaitForWorkers();
        return {};
      },
      "plain_lookup_us",
      [&]() -> std::string {
        const auto& h = recs[1 + i % (recs.size() - 1)];
        benchmark::DoNotOptimize(PlainLaneLookups(byID, *h));
        benchmark::DoNotOptimize(PlainLaneLookups(byID, *h));
        laneCount += static_cast<double>(h->Status->Lanes.size());
        ++i;
        return {};
      });
  state.counters["lanes"] = laneCount / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_SameUpdateTwice)->Arg(50)->Arg(255)->UseManualTime();

// Nearest hubs among n pins with random locations.
struct NearWorld {
  nav::MapPtr m;
  geoip::Location target;
  std::vector<geoip::Location> loc;
};

NearWorld& Near(int n) {
  static auto* worlds = new std::map<int, NearWorld*>();
  auto& w = (*worlds)[n];
  if (w) return *w;
  w = new NearWorld;
  std::mt19937 rng(static_cast<unsigned>(n) + 11);
  w->target = RandomLocation(rng);
  w->m = nav::Map::New(fmt::format("near{}", n), false);
  w->m->SetLocationSource(std::make_shared<FixedLocations>(w->target));
  std::unique_lock l(w->m->Mutex());
  for (int i = 0; i < n; ++i) {
    auto id = fmt::format("hub-{:05}", i);
    auto p = std::make_shared<nav::Pin>(id, w->m);
    auto h = std::make_shared<privnet::hub::Hub>();
    h->ID = id;
    p->Hub = h;
    p->State = static_cast<nav::PinState>(nav::StateReachable | nav::StateActive |
                                          nav::StateHasRequiredInfo);
    p->LocationV4 = std::make_shared<geoip::Location>(RandomLocation(rng));
    w->loc.push_back(*p->LocationV4);
    w->m->all[id] = p;
  }
  return *w;
}

void BM_FindNearestHubsScale(benchmark::State& state) {
  NearWorld& w = Near(static_cast<int>(state.range(0)));
  size_t ours = 0;
  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&] { return OursNearest(w, ours); },
      "plain_scan_us",
      [&]() -> std::string {
        std::vector<float> prox;
        prox.reserve(w.loc.size());
        for (const auto& l : w.loc) prox.push_back(l.EstimateNetworkProximity(w.target));
        std::partial_sort(prox.begin(), prox.begin() + 3, prox.end(), std::greater<float>());
        benchmark::DoNotOptimize(prox.data());
        return {};
      });
  state.counters["hubs"] = static_cast<double>(ours);
}
BENCHMARK(BM_FindNearestHubsScale)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

}  // namespace
