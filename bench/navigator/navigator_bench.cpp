// Route search and nearest hubs on a generated map of 300 pins with about 8
// lanes each, against the same jobs done plainly over arrays: a scan of the
// pins' proximities keeping the best candidates, and a bounded depth-first
// search over adjacency arrays with the same hop, cost and extra bounds.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/in_turn.hpp"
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

void BM_FindNearestHubs(benchmark::State& state) {
  World& w = TheWorld();
  size_t ours = 0;
  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&]() -> std::string {
        auto hubs = nav::FindNearestHubs(*w.m, &w.target, nullptr, nullptr,
                                         nav::HubType::DestinationHub, kMaxRoutes);
        if (!hubs) return hubs.error().Message();
        ours = hubs->size();
        return {};
      },
      "plain_scan_us",
      [&]() -> std::string {
        auto c = PlainNearest(w, kMaxRoutes, true);
        benchmark::DoNotOptimize(c.data());
        return c.empty() ? "no candidates" : "";
      });
  state.counters["hubs"] = static_cast<double>(ours);
}
BENCHMARK(BM_FindNearestHubs)->UseManualTime();

}  // namespace
