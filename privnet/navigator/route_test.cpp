// Nearest hubs and routes.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "privnet/navigator/nearest.hpp"
#include "privnet/navigator/route.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using testmap::Builder;
using testmap::MustPin;
using testmap::ParseIP;
namespace geoip = firewall::intel::geoip;

// Proximity is the latitude of the pin's location, so tests set it per
// address; Locate calls are counted.
class ProxLocations : public testmap::StubLocations {
 public:
  std::shared_ptr<geoip::Location> Locate(const Context& ctx, firewall::intel::Entity& e) override {
    locates++;
    return StubLocations::Locate(ctx, e);
  }
  // The second location is ignored, which lets tests pass a default-constructed target.
  float Proximity(const geoip::Location& from, const geoip::Location&) override {
    return static_cast<float>(from.Coordinates.Latitude);
  }
  void Set(const std::string& ip, float prox) {
    std::lock_guard l(mu_);
    // The proximity is stored as the latitude, which Proximity() hands back.
    byIP[ip] = testmap::Loc("DE", prox, 0);
  }
  // Atomic because searches on several threads may call Locate at once.
  std::atomic<int> locates{0};
};

// The pin belongs to no map, which is enough for tests of the list itself.
PinPtr LonePin(const std::string& id) { return std::make_shared<Pin>(id, std::weak_ptr<Map>{}); }

std::vector<float> Proximities(const nearbyPins& l) {
  std::vector<float> out;
  for (auto& c : l.pins) out.push_back(c.proximity);
  return out;
}

// In the last case the best is 90: 40 stays and 39 goes. In the first case 35 stays although it
// lies lower still, because the list keeps three entries before the cut-off applies; 30, the
// fourth, goes.
TEST(NearestTest, Clean) {
  struct Case {
    const char* name;
    std::vector<float> offered;
    int maxPins;
    std::vector<float> want;
  } cases[] = {
      {"cut-off after the third", {30, 90, 35, 60}, 10, {90, 60, 35}},
      {"one at proximity 0", {0}, 3, {0}},
      {"three kept at the maximum", {90, 80, 70, 60}, 3, {90, 80, 70}},
      {"within the cut-off", {90, 50, 45, 41, 40, 39}, 10, {90, 50, 45, 41, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nearbyPins l;
    l.maxPins = c.maxPins;
    int i = 0;
    for (float p : c.offered) l.add(LonePin("P" + std::to_string(i++)), p);
    l.clean();
    EXPECT_EQ(Proximities(l), c.want);
  }

  // Equal proximities keep hub-ID order; once full, a newcomer below the
  // weakest kept entry is dropped.
  nearbyPins l;
  for (auto id : {"D", "B", "C", "A"}) l.add(LonePin(id), 70);
  l.clean();
  ASSERT_EQ(l.pins.size(), 3u);
  EXPECT_EQ(l.pins[0].pin->ID() + l.pins[1].pin->ID() + l.pins[2].pin->ID(), "ABC");
  // clean() sets this from the weakest entry it kept. The calls to add() below are measured
  // against it.
  EXPECT_EQ(l.minProximity, 70);
  l.add(LonePin("E"), 69);  // below minProximity, but the list holds 3
  EXPECT_EQ(l.pins.size(), 4u);
  l.clean();
  EXPECT_EQ(l.pins.size(), 3u);
  l.add(LonePin("F"), 1);  // at most minPins entries: appended
  EXPECT_EQ(l.pins.size(), 4u);
  // The list now holds four entries, more than the minimum, so the limit of 70 applies: 69.5 is
  // refused, and 70 below is accepted because it equals the limit.
  l.add(LonePin("G"), 69.5f);
  EXPECT_EQ(l.pins.size(), 4u);
  l.add(LonePin("H"), 70);
  EXPECT_EQ(l.pins.size(), 5u);
}

// The four values fit (100 - proximity) squared, divided by 10: at 50 that is 2500 / 10 = 250. The
// pin plays no part and can be null.
TEST(NearestTest, DstCost) {
  EXPECT_EQ((nearbyPin{nullptr, 100}.DstCost()), 0);
  EXPECT_EQ((nearbyPin{nullptr, 0}.DstCost()), 1000);
  EXPECT_EQ((nearbyPin{nullptr, 50}.DstCost()), 250);
  EXPECT_EQ((nearbyPin{nullptr, 90}.DstCost()), 10);
}

// Covers candidates from both address families, then one, then none. A has a location in each
// family, B in IPv4 alone and C in neither, so C must not appear in a result.
TEST(NearestTest, Search) {
  auto locs = std::make_shared<ProxLocations>();
  locs->Set("1.0.0.1", 80);
  locs->Set("2001:db8::1", 90);
  locs->Set("1.0.0.2", 20);
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1", .v6 = "2001:db8::1"});
  b.Hub("B", {.v4 = "1.0.0.2"});
  b.Hub("C");  // no address: no location
  auto m = b.Build(locs, "A");
  geoip::Location target;
  Options all;
  all.NoDefaults = true;
  {
    std::shared_lock l(m->Mutex());
    auto matchAll = all.Matcher(HubType::TransitHub, nullptr);
    auto both = findNearestPins(*m, &target, &target, matchAll, 5);
    ASSERT_TRUE(both) << both.error().Message();
    // B at 20 is far below A's 90 but survives, since the list has no more than three entries.
    ASSERT_EQ(both->pins.size(), 3u);  // A once per family
    EXPECT_EQ(both->String(),
              "<Pin A> at 90.00 prox, <Pin A> at 80.00 prox, <Pin B> at 20.00 prox");
    // A maximum as large as they come keeps every candidate within the
    // cut-off (its double does not fit an int).
    auto huge = findNearestPins(*m, &target, &target, matchAll, std::numeric_limits<int>::max());
    ASSERT_TRUE(huge) << huge.error().Message();
    EXPECT_EQ(huge->String(), both->String());
    auto v6only = findNearestPins(*m, nullptr, &target, matchAll, 5);
    ASSERT_TRUE(v6only);
    // A is the one hub with an IPv6 location.
    EXPECT_EQ(v6only->pins.size(), 1u);

    auto none = findNearestPins(*m, nullptr, nullptr, matchAll, 5);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "no location provided");
    // A location is given here but the matcher refuses each pin, which has to give a different
    // error from a missing location.
    auto rejected = findNearestPins(*m, &target, nullptr, [](const Pin&) { return false; }, 5);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().Message(), "no pins found near destination");
  }
  auto hubs = FindNearestHubs(*m, &target, nullptr, &all, HubType::DestinationHub, 1);
  ASSERT_TRUE(hubs) << hubs.error().Message();
  // A maximum of 1 still returns both located hubs, nearest first.
  ASSERT_EQ(hubs->size(), 2u);
  EXPECT_EQ((*hubs)[0]->ID, "A");
  EXPECT_EQ((*hubs)[1]->ID, "B");

  // Passing no options is fine here: the empty map is reported as its own error.
  auto empty = Builder("empty").Build(locs);
  auto err = FindNearestHubs(*empty, &target, nullptr, nullptr, HubType::DestinationHub, 3);
  ASSERT_FALSE(err);
  EXPECT_TRUE(foundation::errors::Is(err.error(), ErrEmptyMap()));
  // Lets the background work of both maps finish before the test returns.
  m->WaitForWorkers();
  empty->WaitForWorkers();
}

// Stands for a terminal in use: it does not report that it is being abandoned, so a pin carrying
// it is expected to get the 0.9 discount.
class FakeTerminal : public ActiveTerminal {
 public:
  bool Abandoning() const override { return false; }
  void SetChangeNotifyFuncOnce(std::function<void()>) override {}
};

// Returns a fixed list of hub IDs, which is what the search reads from a connection's route.
class FakeRoute : public RouteInfo {
 public:
  explicit FakeRoute(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::vector<std::string> HubIDs() const override { return ids_; }
  std::vector<std::string> ids_;
};

// H is home; D is the usual destination.
//   H-A 10, H-B 20, H-D 100, A-B 5, A-C 30, A-D 10, B-D 10, C-D 5
class RouteTest : public ::testing::Test {
 protected:
  // Builds the five hubs, then overwrites the costs by hand so that the totals in the tests can be
  // added up from the table above.
  void SetUp() override {
    locs = std::make_shared<ProxLocations>();
    const char* ids[] = {"A", "B", "C", "D", "H"};
    Builder b;
    for (int i = 0; i < 5; ++i) {
      std::string ip = "1.0.0." + std::to_string(i + 1);
      // The proximities matter to FindRoutes alone; FindRouteToHub gives its hub proximity 0.
      // Wrapping one side in std::string makes this compare text rather than pointers.
      locs->Set(ip, ids[i] == std::string("D") ? 100 : 10);
      b.Hub(ids[i], {.v4 = ip});
    }
    struct L {
      const char *a, *b;
      float cost;
    } lanes[] = {{"H", "A", 10}, {"H", "B", 20}, {"H", "D", 100}, {"A", "B", 5},
                 {"A", "C", 30}, {"A", "D", 10}, {"B", "D", 10},  {"C", "D", 5}};
    for (auto& l : lanes) b.Link(l.a, l.b);
    m = b.Build(locs, "H");
    std::unique_lock w(m->Mutex());
    for (auto& [id, p] : m->all) {
      p->Cost = 0;
      // A lane missing from the table would keep this huge cost and stand out in a total.
      for (auto& [peer, lane] : p->ConnectedTo) lane.Cost = 1e6;
    }
    for (auto& l : lanes) {
      // Each end has its own lane entry, so both directions are set.
      MustPin(m, l.a)->ConnectedTo.at(l.b).Cost = l.cost;
      MustPin(m, l.b)->ConnectedTo.at(l.a).Cost = l.cost;
    }
  }
  void TearDown() override { m->WaitForWorkers(); }

  Options Profile(const std::string& id) {
    Options o;
    o.NoDefaults = true;
    o.RoutingProfile = id;
    return o;
  }

  // "H-A-D 1020" per route.
  std::vector<std::string> Describe(const Routes& rs) {
    std::vector<std::string> out;
    for (auto& r : rs.All) {
      std::string s;
      for (auto& h : r.Path) s += (s.empty() ? "" : "-") + h.HubID;
      out.push_back(s + " " + fmt::format("{}", r.TotalCost));
    }
    return out;
  }

  std::shared_ptr<ProxLocations> locs;
  MapPtr m;
};

using Want = std::vector<std::string>;

// Each total is the lane costs plus 1000 for proximity 0: H-A-D is 10 + 10 + 1000 = 1020 and
// H-A-C-D is 10 + 30 + 5 + 1000 = 1045. Single-hop leaves room for one hub after home, while
// triple-hop needs at least three hubs and so loses H-D.
TEST_F(RouteTest, Profiles) {
  struct Case {
    std::string profile;
    Want want;
  } cases[] = {
      {"single-hop", {"H-D 1100"}},
      {"double-hop", {"H-A-D 1020", "H-B-D 1030", "H-D 1100"}},
      {"nonesuch", {"H-A-D 1020", "H-B-D 1030", "H-D 1100"}},
      {"triple-hop",
       {"H-A-D 1020", "H-A-B-D 1025", "H-B-D 1030", "H-B-A-D 1035", "H-A-C-D 1045"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto o = Profile(c.profile);
    auto rs = FindRouteToHub(*m, "D", &o, 10);
    ASSERT_TRUE(rs) << rs.error().Message();
    EXPECT_EQ(Describe(*rs), c.want);
    for (auto& r : rs->All) {
      // The requested name is kept even for "nonesuch", whose limits are those of double-hop.
      EXPECT_EQ(r.Algorithm, c.profile);
      EXPECT_EQ(r.DstCost, 1000);
      auto ids = r.HubIDs();
      std::set<std::string> seen(ids.begin(), ids.end());
      EXPECT_EQ(seen.size(), r.Path.size());  // no hub twice
    }
  }
  // A maximum of one hop, the home hub itself, leaves no way to D.
  auto home = Profile("home");
  auto none = FindRouteToHub(*m, "D", &home, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to find any routes");
}

// Lanes are walked in hub ID order, so H-A-B-D at 1025 is found before H-A-D at 1020. With one
// route allowed, the cheaper one must still replace it and lower the limit to 1020.
TEST_F(RouteTest, Pruning) {
  auto o = Profile("triple-hop");
  auto rs = FindRouteToHub(*m, "D", &o, 1);
  ASSERT_TRUE(rs);
  EXPECT_EQ(Describe(*rs), Want{"H-A-D 1020"});
  EXPECT_EQ(rs->maxCost, 1020);
  rs = FindRouteToHub(*m, "D", &o, 2);
  ASSERT_TRUE(rs);
  EXPECT_EQ(Describe(*rs), (Want{"H-A-D 1020", "H-A-B-D 1025"}));
  // H-A-C-D at 1045 fills the second place at first; H-A-D then pushes it out and the limit falls
  // from 1045 to 1025.
  EXPECT_EQ(rs->maxCost, 1025);

  // The count is checked before the map is looked at, in both entry points.
  for (int bad : {0, -1}) {
    auto err = FindRouteToHub(*m, "D", &o, bad);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(),
              fmt::format("invalid maximum routes {}: at least one route must be requested", bad));
    EXPECT_FALSE(FindRoutes(*m, ParseIP("9.9.9.9"), &o, bad));
  }
  auto missing = FindRouteToHub(*m, "X", &o, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(foundation::errors::Is(missing.error(), ErrHubNotFound()));
}

TEST_F(RouteTest, ExistingConnectionAndActiveTerminals) {
  auto o = Profile("double-hop");
  auto viaB = std::make_shared<PinConnection>();
  // This connection has no terminal, so it binds the hub before D without a discount: H-A-D and
  // H-D drop out and H-B-D keeps its full 1030.
  viaB->Route = std::make_shared<FakeRoute>(std::vector<std::string>{"H", "B", "D"});
  MustPin(m, "D")->SetActiveTerminal(viaB);
  auto rs = FindRouteToHub(*m, "D", &o, 10);
  ASSERT_TRUE(rs);
  EXPECT_EQ(Describe(*rs), Want{"H-B-D 1030"});

  // A route too short to name the hub before the destination passes.
  viaB->Route = std::make_shared<FakeRoute>(std::vector<std::string>{"D"});
  rs = FindRouteToHub(*m, "D", &o, 10);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->All.size(), 3u);
  MustPin(m, "D")->SetActiveTerminal(nullptr);

  // An active terminal at A: its hop counts 0.9 of lane plus hub cost.
  auto atA = std::make_shared<PinConnection>();
  atA->Terminal = std::make_shared<FakeTerminal>();
  // This connection has no route, so it affects the cost of A but not which hub may come before
  // it.
  MustPin(m, "A")->SetActiveTerminal(atA);
  {
    std::unique_lock w(m->Mutex());
    MustPin(m, "A")->Cost = 10;
  }
  rs = FindRouteToHub(*m, "D", &o, 10);
  ASSERT_TRUE(rs);
  // A's hop is (10 + 10) * 0.9 = 18, which makes H-A-D 18 + 10 + 1000 = 1028. Without the discount
  // it would be 1030 and tie with H-B-D.
  EXPECT_EQ(Describe(*rs), (Want{"H-A-D 1028", "H-B-D 1030", "H-D 1100"}));
  // Hop::Cost holds the 20 before the discount.
  EXPECT_EQ(rs->All[0].Path[1].Cost, 20);
  MustPin(m, "A")->SetActiveTerminal(nullptr);
}

TEST_F(RouteTest, FindRoutes) {
  auto o = Profile("double-hop");
  // The nearest pins are D (100) and then A, B by hub ID (10 each).
  auto rs = FindRoutes(*m, ParseIP("9.9.9.9"), &o, 3);
  ASSERT_TRUE(rs) << rs.error().Message();
  // H-A-D would cost just 20, as D at proximity 100 adds nothing. It is missing because A is a
  // candidate too and two hops satisfy the profile, so the route ends at A with 10 + 810 = 820.
  EXPECT_EQ(Describe(*rs), (Want{"H-D 100", "H-A 820", "H-B 830"}));
  EXPECT_EQ(rs->All[0].DstCost, 0);
  EXPECT_EQ(rs->All[1].DstCost, 810);

  // The IPv4-mapped form is an IPv4 target too; no pin has an IPv6 location.
  EXPECT_TRUE(FindRoutes(*m, ParseIP("::ffff:9.9.9.9"), &o, 3));
  auto v6 = FindRoutes(*m, ParseIP("2001:db8::9"), &o, 3);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "no pins found near destination");

  // "home": one route of the home hub, without a location lookup.
  auto home = Profile("home");
  // Counted before the call and compared afterwards, to show that this profile returns before any
  // lookup.
  const int before = locs->locates.load();
  rs = FindRoutes(*m, ParseIP("9.9.9.9"), &home, 3);
  ASSERT_TRUE(rs);
  EXPECT_EQ(Describe(*rs), Want{"H 0"});
  EXPECT_EQ(rs->All[0].Algorithm, "home");
  EXPECT_EQ(locs->locates.load(), before);

  {
    std::lock_guard l(locs->mu_);
    // From here on the stub gives no location for an address it was not told about. The error must
    // name the address inside the wrapping message.
    locs->locateAll = false;
  }
  auto unknown = FindRoutes(*m, ParseIP("9.9.9.8"), &o, 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "failed to get IP location: no location known for 9.9.9.8");

  auto empty = Builder("empty").Build(locs);
  auto err = FindRoutes(*empty, ParseIP("9.9.9.9"), &o, 3);
  ASSERT_FALSE(err);
  EXPECT_TRUE(foundation::errors::Is(err.error(), ErrEmptyMap()));
  empty->WaitForWorkers();

  Builder nb("nohome");
  nb.Hub("X");
  nb.Hub("Y");
  // Built with hubs but without naming a home, to tell this error apart from that of an empty map.
  auto nohome = nb.Build(locs);
  err = FindRoutes(*nohome, ParseIP("9.9.9.9"), &o, 3);
  ASSERT_FALSE(err);
  EXPECT_TRUE(foundation::errors::Is(err.error(), ErrHomeHubUnset()));
  nohome->WaitForWorkers();
}

TEST_F(RouteTest, CopyAndString) {
  auto o = Profile("double-hop");
  auto rs = FindRouteToHub(*m, "D", &o, 1);
  ASSERT_TRUE(rs);
  const Route& r = rs->All[0];
  {
    // String() needs the map lock, which FindRouteToHub has released by now.
    std::shared_lock l(m->Mutex());
    EXPECT_EQ(r.String(), "=> 0.00$ <Pin H> => 10.00$ <Pin A> => 10.00$ <Pin D> "
                          "=> 1000.00$");
  }
  struct Case {
    // 0 and 9 both give the full path of three hops: 0 asks for all of it, and 9 lies beyond its
    // end.
    size_t n, hops;
  } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {9, 3}};
  for (auto c : cases) {
    auto cp = r.CopyUpTo(c.n);
    EXPECT_EQ(cp.Path.size(), c.hops) << c.n;
    // A shortened copy keeps the total of the whole route.
    EXPECT_EQ(cp.TotalCost, r.TotalCost);
  }
  EXPECT_EQ(r.HubIDs(), (std::vector<std::string>{"H", "A", "D"}));
  // A route is what a connection through a pin carries.
  std::shared_ptr<const RouteInfo> info = std::make_shared<Route>(r);
  EXPECT_EQ(info->HubIDs().size(), 3u);
}

// Random maps of a few hundred hubs built through hub updates: lanes of
// random latency and capacity (some unmeasured), random loads, hubs that are
// inactive or offline, pins with active terminals and with connections
// whose routes bind the hop before them. The pruned search must find
// exactly what the search over every branch finds.
class RandomMapTest : public ::testing::Test {
 protected:
  // Draws everything from one seeded mt19937, whose sequence the standard fixes, so a failing seed
  // builds the same setup again.
  void Build(unsigned seed, int hubs, int lanesPerHub) {
    std::mt19937 rng(seed);
    locs = std::make_shared<ProxLocations>();
    Builder b("rnd" + std::to_string(seed));
    for (int i = 0; i < hubs; ++i) {
      // Padding makes the string order of the IDs equal to their numeric order, as in R007 before
      // R010.
      std::string id = fmt::format("R{:03}", i);
      std::string ip = fmt::format("10.{}.{}.{}", seed % 200, i / 200, i % 200 + 1);
      locs->Set(ip, static_cast<float>(rng() % 101));
      testmap::HubSetup setup{.v4 = ip, .load = static_cast<int64_t>(rng() % 101)};
      // Hub 0 becomes the home hub, so it is kept active and online.
      if (i > 0 && rng() % 12 == 0) setup.activeKey = false;
      if (i > 0 && rng() % 15 == 0) setup.version = "offline";
      b.Hub(id, setup);
      ids.push_back(id);
    }
    for (int i = 0; i < hubs; ++i) {
      // Each draw announces a lane at both ends, so half the draws give about lanesPerHub per hub:
      // 16 means 8 draws and up to 16 lanes on average. Drawing the hub itself or a known peer
      // makes it fewer.
      for (int k = 0; k < lanesPerHub / 2; ++k) {
        int j = static_cast<int>(rng() % static_cast<unsigned>(hubs));
        if (j == i) continue;
        // Some ends unmeasured (0), a few impossible (below zero).
        auto lat = [&]() -> int64_t {
          auto r = rng() % 20;
          // Of 20 outcomes, three give 0, one gives -5 and the other sixteen give 1 to 120.
          return r < 3 ? 0 : r == 3 ? -5 : static_cast<int64_t>(1 + rng() % 120);
        };
        auto cap = [&]() -> int64_t {
          auto r = rng() % 20;
          return r < 3 ? 0 : r == 3 ? -1 : static_cast<int64_t>(1 + rng() % 2000) * 1000000;
        };
        // Each direction draws its own values, so the two ends of a lane can disagree.
        for (auto [x, y] : {std::pair{i, j}, std::pair{j, i}}) {
          int64_t latency = lat();
          int64_t capacity = cap();
          b.Announce(ids[static_cast<size_t>(x)], ids[static_cast<size_t>(y)], latency, capacity);
        }
      }
    }
    m = b.Build(locs, ids[0]);
    // Terminals and connections through some pins.
    auto term = std::make_shared<PinConnection>();
    // Shared by the pins that draw case 0. It has no route, so it brings the discount without
    // binding the hop before.
    term->Terminal = std::make_shared<FakeTerminal>();
    for (int i = 1; i < hubs; ++i) {
      auto p = MustPin(m, ids[static_cast<size_t>(i)]);
      switch (rng() % 16) {
        case 0:
          p->SetActiveTerminal(term);
          break;
        case 1: {
          auto conn = std::make_shared<PinConnection>();
          conn->Terminal = std::make_shared<FakeTerminal>();
          // Drawn from all hubs, so it need not be a neighbour of the pin. Many routes into such a
          // pin are then disqualified, which the pruned search must handle as the plain one does.
          std::string before = ids[rng() % static_cast<unsigned>(hubs)];
          conn->Route = std::make_shared<FakeRoute>(std::vector<std::string>{ids[0], before, p->ID()});
          p->SetActiveTerminal(conn);
          break;
        }
      }
    }
    m->WaitForWorkers();
  }
  void TearDown() override {
    // The map is null if the test ended before Build() made one.
    if (m) m->WaitForWorkers();
  }

  // Puts hop costs, totals and error texts into the strings, so two searches compare equal only if
  // they agree on all of these, including how they fail.
  static std::vector<std::string> Describe(const Result<Routes>& rs) {
    if (!rs) return {"error: " + rs.error().Message()};
    std::vector<std::string> out;
    for (const auto& r : rs->All) {
      std::string s;
      for (const auto& h : r.Path) s += fmt::format("{}({}) ", h.HubID, h.Cost);
      out.push_back(fmt::format("{}dst {} total {} {}", s, r.DstCost, r.TotalCost, r.Algorithm));
    }
    return out;
  }

  // Compares both searches for the given destinations; counts the routes
  // and the searches that found any.
  void Compare(const nearbyPins& dsts, const Options& o, int maxRoutes) {
    // One lock spans both searches, so no hub update can change the map between them.
    std::shared_lock l(m->Mutex());
    auto pruned = findRoutes(*m, dsts, o, maxRoutes);
    auto plain = findRoutesUnpruned(*m, dsts, o, maxRoutes);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(Describe(pruned), Describe(plain))
        << o.RoutingProfile << " max " << maxRoutes << " to " << dsts.String();
    if (pruned) {
      found += static_cast<int>(pruned->All.size());
      withRoutes++;
    }
  }

  std::shared_ptr<ProxLocations> locs;
  std::vector<std::string> ids;
  MapPtr m;
  int found = 0, withRoutes = 0;
};

TEST_F(RandomMapTest, PrunedSearchFindsWhatThePlainOneFinds) {
  int searches = 0;
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // Build() appends to ids, so those of the previous seed must go first.
    ids.clear();
    if (m) m->WaitForWorkers();
    Build(seed, 250, seed == 3 ? 24 : 16);
    std::mt19937 rng(seed * 7919);
    Options defaults;
    Options anyPin;  // the home hub and inactive hubs may be transit hops too
    anyPin.NoDefaults = true;
    for (const char* profile : {"single-hop", "double-hop", "triple-hop", "nonesuch"}) {
      for (Options* o : {&defaults, &anyPin}) {
        o->RoutingProfile = profile;
        for (int maxRoutes : {1, 3, 10}) {
          // One hub as the destination, as FindRouteToHub does.
          nearbyPins one;
          // The index starts at 1 to leave out the home hub.
          one.pins.push_back(nearbyPin{MustPin(m, ids[1 + rng() % (ids.size() - 1)]), 0});
          Compare(one, *o, maxRoutes);
          // The hubs nearest to a target, as FindRoutes does.
          std::shared_lock l(m->Mutex());
          geoip::Location target;
          auto near = findNearestPins(*m, &target, nullptr,
                                      o->Matcher(HubType::DestinationHub, m->intel), maxRoutes);
          // Compare takes the shared lock itself, and a thread must not lock a std::shared_mutex
          // it already holds.
          l.unlock();
          ASSERT_TRUE(near) << near.error().Message();
          Compare(*near, *o, maxRoutes);
          // Over 3 seeds, 4 profiles, 2 option sets and 3 maximums, this adds up to 144 searches,
          // so more than 72 must find a route.
          searches += 2;
        }
      }
    }
  }
  // The comparison is not one of empty results: most searches find routes,
  // often several.
  EXPECT_GT(withRoutes, searches / 2);
  // An average above two is a real demand, as a third of the searches may return one route at
  // most.
  EXPECT_GT(found, 2 * withRoutes);
}

// Searches hold the map's read lock: they run side by side, while hub
// updates and terminal changes come in between them.
TEST_F(RandomMapTest, SearchesRunBesideUpdates) {
  // Three threads search while one switches terminals and another sends hub updates, until the
  // searches are done.
  Build(4, 120, 8);
  std::atomic<bool> failed{false}, stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Options o;
      o.RoutingProfile = t == 0 ? "triple-hop" : "double-hop";
      for (int i = 0; i < 30; ++i) {
        // The index runs from 1 to 119, so the home hub is not asked for. The multipliers make the
        // threads pick different hubs.
        auto rs = FindRouteToHub(*m, ids[static_cast<size_t>(1 + (t * 31 + i * 7) % 119)], &o, 3);
        // Finding no route is acceptable, as it depends on the random map; any other error counts
        // as a failure.
        if (!rs && rs.error().Message() != "failed to find any routes") failed = true;
        auto near = FindRoutes(*m, ParseIP("10.4.0." + std::to_string(1 + i % 100)), &o, 3);
        if (!near && near.error().Message() != "failed to find any routes") failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    auto conn = std::make_shared<PinConnection>();
    conn->Terminal = std::make_shared<FakeTerminal>();
    for (int i = 0; !stop.load(); ++i) {
      auto [pin, ok] = m->GetPin(ids[static_cast<size_t>(1 + i % 119)]);
      // Odd steps set the terminal and even ones clear it. As 119 is odd, a given pin gets the
      // opposite on the next round.
      if (ok) pin->SetActiveTerminal(i % 2 ? conn : nullptr);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto [pin, ok] = m->GetPin(ids[static_cast<size_t>(1 + i % 119)]);
      std::shared_ptr<hub::Hub> h;
      if (ok) {
        // The hub pointer is copied under the read lock, which ends before UpdateHub. Keeping it
        // would block the update, which waits for readers to leave.
        std::shared_lock l(m->Mutex());
        h = pin->Hub;
      }
      if (h) m->UpdateHub(h);
    }
  });
  // The searching threads are joined first, so the two updating threads keep running until the
  // last search has ended.
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_FALSE(failed.load());
}

TEST(RoutingProfileTest, Table) {
  // Comparing addresses shows that the profile objects themselves are returned, not copies; the
  // search keeps a reference to one.
  EXPECT_EQ(&GetRoutingProfile("home"), &RoutingProfileHome);
  EXPECT_EQ(&GetRoutingProfile("single-hop"), &RoutingProfileSingleHop);
  EXPECT_EQ(&GetRoutingProfile("triple-hop"), &RoutingProfileTripleHop);
  EXPECT_EQ(&GetRoutingProfile(""), &RoutingProfileDoubleHop);
  EXPECT_EQ(RoutingProfileTripleHop.Name, "Privacy Focused");
  EXPECT_EQ(RoutingProfileSingleHop.MaxExtraCost, 10000);
}

}  // namespace
}  // namespace privnet::navigator
