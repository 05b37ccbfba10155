// Map updates from hub records.
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "privnet/hub/testutil_test.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/navigator/api.hpp"
#include "privnet/navigator/route.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using testmap::Builder;
using testmap::HopOf;
using testmap::HubSetup;
using testmap::MustPin;
using testmap::StateOf;
using std::chrono::milliseconds;

TEST(UpdateTest, HubWithoutStatusOrInfoIsIgnored) {
  Builder b;
  auto h = b.Hub("A", {.v4 = "1.0.0.1"});
  h->Status = nullptr;
  auto m = b.Build();
  EXPECT_FALSE(m->GetPin("A").second);
  auto h2 = b.Hub("B", {.v4 = "1.0.0.2"});
  h2->Info = nullptr;
  m->UpdateHub(h2);
  EXPECT_FALSE(m->GetPin("B").second);
  m->WaitForWorkers();
}

TEST(UpdateTest, LoadCost) {
  struct Case {
    int64_t load;
    float cost;
  } cases[] = {{0, 100},    {79, 100},   {80, 500},    {94, 500},
               {95, 1000},  {99, 1000},  {100, 10000}, {250, 10000}};
  for (const auto& c : cases) {
    EXPECT_EQ(loadCost(c.load), c.cost) << c.load;
  }
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1", .load = 95});
  auto m = b.Build();
  std::shared_lock l(m->Mutex());
  EXPECT_EQ(MustPin(m, "A")->Cost, 1000);
}

TEST(UpdateTest, LaneMerging) {
  struct Case {
    int64_t latA, latB;  // ms
    int64_t capA, capB;
    milliseconds latency;
    int64_t capacity;
  } cases[] = {
      {0, 5, 1000000, 1000000, milliseconds(10), 1000000},
      {0, 20, 1000000, 1000000, milliseconds(20), 1000000},
      {3, 4, 1000000, 1000000, milliseconds(4), 1000000},
      {3, 4, 0, 1000000000, milliseconds(4), 100000000},
      {3, 4, 0, 50000000, milliseconds(4), 50000000},
      {3, 4, 200000000, 300000000, milliseconds(4), 200000000},
      {3, 4, 300000000, 200000000, milliseconds(4), 200000000},
      // Below zero nothing was measured: the floors for unmeasured ends.
      {-1000000000, -1000000000, 10000000000, 10000000000, milliseconds(10), 10000000000},
      {-3, 4, 1000000, 1000000, milliseconds(10), 1000000},
      {-1000000000, 20, 1000000, 1000000, milliseconds(20), 1000000},
      {3, 4, -1, 50000000, milliseconds(4), 50000000},
      {3, 4, 1000000000, -1000000000000, milliseconds(4), 100000000},
      {3, 4, -1, -1, milliseconds(4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.latA << "/" << c.latB << " " << c.capA << "/" << c.capB);
    Builder b;
    b.Hub("A", {.v4 = "1.0.0.1"});
    b.Hub("B", {.v4 = "1.0.0.2"});
    b.Announce("A", "B", c.latA, c.capA);
    b.Announce("B", "A", c.latB, c.capB);
    auto m = b.Build();
    std::shared_lock l(m->Mutex());
    for (auto [x, y] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
      auto& lanes = MustPin(m, x)->ConnectedTo;
      ASSERT_EQ(lanes.count(y), 1u);
      const Lane& lane = lanes.at(y);
      EXPECT_EQ(lane.Latency, c.latency);
      EXPECT_EQ(lane.Capacity, c.capacity);
      EXPECT_EQ(lane.Cost, CalculateLaneCost(c.latency, c.capacity));
      EXPECT_GE(lane.Cost, 0);
      EXPECT_EQ(lane.Pin, MustPin(m, y).get());
    }
  }
}

// Two hubs announce an impossible lane to each other to draw routes through
// them: a latency far below zero (with 10 Gbit/s) between themselves, and a
// negative capacity on their lane to the destination. The honest route
// H-A-B-D (lanes of 1 ms at 10 Gbit/s) must win.
TEST(UpdateTest, ColludingHubsCannotCaptureRoutes) {
  Builder b;
  for (const char* id : {"H", "A", "B", "D", "E1", "E2"}) b.Hub(id);
  for (auto [x, y] : {std::pair{"H", "A"}, std::pair{"A", "B"}, std::pair{"B", "D"}}) {
    b.Link(x, y, 1, 10000000000);
  }
  b.Link("H", "E1", 20, 100000000);
  b.Link("E1", "E2", -1000000000, 10000000000);  // -1e15 ns from both ends
  b.Announce("E2", "D", 20, -1);                  // one end negative
  b.Announce("D", "E2", 20, 50000000);
  auto m = b.Build(nullptr, "H");

  Options o;
  o.RoutingProfile = "triple-hop";
  auto rs = FindRouteToHub(*m, "D", &o, 10);
  ASSERT_TRUE(rs) << rs.error().Message();
  ASSERT_FALSE(rs->All.empty());
  EXPECT_EQ(rs->All[0].HubIDs(), (std::vector<std::string>{"H", "A", "B", "D"}));
  EXPECT_EQ(rs->All[0].TotalCost, 3 * 101 + 1000);
  bool attackers = false;
  for (const auto& r : rs->All) {
    EXPECT_GE(r.TotalCost, 0);
    for (const auto& h : r.Path) EXPECT_GE(h.Cost, 0);
    attackers |= r.HubIDs() == std::vector<std::string>{"H", "E1", "E2", "D"};
  }
  EXPECT_TRUE(attackers);  // still a route, at its floor costs

  {
    std::shared_lock l(m->Mutex());
    for (const auto& [id, p] : m->all) {
      for (const auto& [peer, lane] : p->ConnectedTo) {
        EXPECT_GE(lane.Cost, 0) << id << "-" << peer;
        EXPECT_GE(lane.Capacity, 0) << id << "-" << peer;
        EXPECT_GE(lane.Latency.count(), 0) << id << "-" << peer;
      }
    }
    const Lane& evil = MustPin(m, "E1")->ConnectedTo.at("E2");
    EXPECT_EQ(evil.Latency, milliseconds(10));
    EXPECT_EQ(evil.Cost, 10);
    EXPECT_EQ(MustPin(m, "E2")->ConnectedTo.at("D").Capacity, 50000000);
  }
  auto dot = mapGraphDOT(m);
  EXPECT_EQ(dot.find("nan"), std::string::npos) << dot;
  EXPECT_NE(dot.find("penwidth"), std::string::npos);
  m->WaitForWorkers();
}

TEST(UpdateTest, OneWayLaneIsNoLane) {
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1"});
  b.Hub("B", {.v4 = "1.0.0.2"});
  b.Announce("A", "B");
  b.Announce("A", "A");  // to itself: ignored
  b.Announce("A", "Unknown");
  auto m = b.Build(nullptr, "A");
  std::shared_lock l(m->Mutex());
  EXPECT_TRUE(MustPin(m, "A")->ConnectedTo.empty());
  EXPECT_TRUE(MustPin(m, "B")->ConnectedTo.empty());
  EXPECT_EQ(MustPin(m, "B")->HopDistance, 0);
}

TEST(UpdateTest, Superseded) {
  struct Case {
    std::string name;
    int64_t firstSeenA, firstSeenB;
    bool aSuperseded, bSuperseded;
  } cases[] = {
      {"A older", 100, 200, true, false},
      {"B older", 200, 100, false, true},
      {"same time: lower ID", 100, 100, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders of arrival end the same.
    for (bool aFirst : {true, false}) {
      Builder b;
      auto ha = b.Hub("A", {.v4 = "1.0.0.1", .firstSeen = c.firstSeenA});
      auto hb = b.Hub("B", {.v4 = "1.0.0.1", .firstSeen = c.firstSeenB});
      auto m = Map::New("test", false);
      if (aFirst) {
        m->UpdateHub(ha);
        m->UpdateHub(hb);
      } else {
        m->UpdateHub(hb);
        m->UpdateHub(ha);
      }
      EXPECT_EQ(Has(StateOf(m, "A"), StateSuperseded), c.aSuperseded) << aFirst;
      EXPECT_EQ(Has(StateOf(m, "B"), StateSuperseded), c.bSuperseded) << aFirst;
      m->WaitForWorkers();
    }
  }

  // The IPv6 pass runs too; an IPv4 address in its 16-byte form is equal.
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.9", .v6 = "2001:db8::1", .firstSeen = 100});
  b.Hub("B", {.v4 = "::ffff:1.0.0.9", .firstSeen = 200});
  b.Hub("C", {.v6 = "2001:db8::1", .firstSeen = 50});
  auto m = b.Build();
  EXPECT_TRUE(Has(StateOf(m, "A"), StateSuperseded));
  EXPECT_FALSE(Has(StateOf(m, "B"), StateSuperseded));
  EXPECT_TRUE(Has(StateOf(m, "C"), StateSuperseded));
  m->WaitForWorkers();
}

// The superseded rule follows addresses as they change and hubs as they go.
TEST(UpdateTest, SupersededFollowsMovesAndRemovals) {
  Builder b;
  auto a = b.Hub("A", {.v4 = "1.0.0.1", .firstSeen = 100});
  b.Hub("C", {.v4 = "1.0.0.3", .v6 = "2001:db8::3", .firstSeen = 300});
  auto m = b.Build();
  auto move = [&](const std::string& id, HubSetup setup) {
    auto h = b.Hub(id, setup);
    m->UpdateHub(h);
    return h;
  };
  // A moves onto C's addresses: A is older, so A is superseded.
  move("A", {.v4 = "1.0.0.3", .v6 = "2001:db8::3", .firstSeen = 100});
  EXPECT_TRUE(Has(StateOf(m, "A"), StateSuperseded));
  EXPECT_FALSE(Has(StateOf(m, "C"), StateSuperseded));
  // C leaves its IPv4 address; A still shares the IPv6 one.
  move("C", {.v4 = "1.0.0.4", .v6 = "2001:db8::3", .firstSeen = 300});
  m->UpdateHub(b.Get("A"));
  EXPECT_TRUE(Has(StateOf(m, "A"), StateSuperseded));
  // And the IPv6 one: A is alone on its addresses now.
  move("C", {.v4 = "1.0.0.4", .firstSeen = 300});
  m->UpdateHub(b.Get("A"));
  EXPECT_FALSE(Has(StateOf(m, "A"), StateSuperseded));

  // A removed hub supersedes nobody; an older newcomer on its address is
  // not superseded by it.
  m->RemoveHub("C");
  auto e = move("E", {.v4 = "1.0.0.4", .firstSeen = 10});
  EXPECT_FALSE(Has(StateOf(m, "E"), StateSuperseded));
  // A hub that comes back is indexed again.
  m->UpdateHub(b.Get("C"));
  EXPECT_TRUE(Has(StateOf(m, "E"), StateSuperseded));
  EXPECT_FALSE(Has(StateOf(m, "C"), StateSuperseded));
  m->WaitForWorkers();
}

TEST(UpdateTest, Flags) {
  Builder b;
  auto h = b.Hub("A", {.v4 = "1.0.0.1", .version = "offline"});
  b.Hub("B", {.v4 = "1.0.0.2", .activeKey = false, .requiredInfo = false});
  auto m = b.Build();
  EXPECT_EQ(StateOf(m, "A"), StateOffline | StateHasRequiredInfo | StateActive);
  EXPECT_EQ(StateOf(m, "B"), StateNone);

  auto st = std::make_shared<hub::Status>(*h->Status);
  st->Version = "1.2.3";
  h->Status = st;
  h->InvalidStatus = true;
  m->UpdateHub(h);
  EXPECT_EQ(StateOf(m, "A"), StateInvalid | StateHasRequiredInfo | StateActive);

  // Each required field counts.
  auto c = b.Hub("C", {.v4 = "1.0.0.3"});
  auto info = std::make_shared<hub::Announcement>(*c->Info);
  info->Hosters = {""};
  c->Info = info;
  m->UpdateHub(c);
  EXPECT_FALSE(Has(StateOf(m, "C"), StateHasRequiredInfo));
  m->WaitForWorkers();
}

TEST(UpdateTest, Reachability) {
  Builder b;
  b.Hub("H", {.v4 = "1.0.0.1"});
  b.Hub("A", {.v4 = "1.0.0.2"});
  b.Hub("B", {.v4 = "1.0.0.3"});
  b.Hub("C", {.v4 = "1.0.0.4"});
  b.Link("H", "A");
  b.Link("A", "B");

  // Without a home hub nothing is reachable.
  auto m0 = b.Build();
  for (auto id : {"H", "A", "B", "C"}) {
    EXPECT_EQ(HopOf(m0, id), 0);
    EXPECT_FALSE(Has(StateOf(m0, id), StateReachable));
  }
  EXPECT_EQ(m0->updateStates(Context::Background()).Message(), "map has no Home Hub set");
  m0->WaitForWorkers();

  auto m = b.Build(nullptr, "H");
  EXPECT_EQ(HopOf(m, "H"), 1);
  EXPECT_EQ(HopOf(m, "A"), 2);
  EXPECT_EQ(HopOf(m, "B"), 3);
  EXPECT_EQ(HopOf(m, "C"), 0);
  EXPECT_FALSE(Has(StateOf(m, "C"), StateReachable));

  // A shorter path counts at once.
  b.Link("H", "B");
  m->UpdateHub(b.Get("H"));
  m->UpdateHub(b.Get("B"));
  EXPECT_EQ(HopOf(m, "B"), 2);

  // A lane that goes away makes the hops longer again.
  auto h = b.Get("H");
  auto st = std::make_shared<hub::Status>(*h->Status);
  st->Lanes.erase(std::remove_if(st->Lanes.begin(), st->Lanes.end(),
                                 [](auto& l) { return l->ID == "B"; }),
                  st->Lanes.end());
  h->Status = st;
  m->UpdateHub(h);
  EXPECT_EQ(HopOf(m, "B"), 3);
  {
    std::shared_lock l(m->Mutex());
    EXPECT_EQ(MustPin(m, "B")->ConnectedTo.count("H"), 0u);
  }

  // Removing A cuts B off.
  m->RemoveHub("A");
  EXPECT_FALSE(m->GetPin("A").second);
  EXPECT_EQ(HopOf(m, "B"), 0);
  EXPECT_FALSE(Has(StateOf(m, "B"), StateReachable));
  {
    std::shared_lock l(m->Mutex());
    EXPECT_TRUE(MustPin(m, "H")->ConnectedTo.empty());
  }
  m->RemoveHub("A");  // unknown: nothing

  // Removing the home hub leaves nothing reachable.
  m->RemoveHub("H");
  EXPECT_EQ(m->GetHome().first, nullptr);
  EXPECT_EQ(HopOf(m, "B"), 0);
  m->WaitForWorkers();
}

TEST(UpdateTest, StateUpkeep) {
  Builder b;
  b.Hub("H", {.v4 = "1.0.0.1"});
  b.Hub("F", {.v4 = "1.0.0.2"});
  b.Link("H", "F");
  auto m = b.Build(nullptr, "H");
  auto f = MustPin(m, "F");
  {
    std::unique_lock l(m->Mutex());
    f->State |= StateFailing;
    f->FailingUntil = hub::Now() + std::chrono::hours(1);
  }
  EXPECT_FALSE(m->updateStates(Context::Background()));
  EXPECT_TRUE(Has(StateOf(m, "F"), StateFailing));
  {
    std::unique_lock l(m->Mutex());
    f->FailingUntil = hub::Now() - std::chrono::seconds(1);
  }
  EXPECT_FALSE(m->updateStates(Context::Background()));
  EXPECT_FALSE(Has(StateOf(m, "F"), StateFailing));

  // Keys that expired make the pin inactive.
  auto h = b.Get("F");
  auto st = std::make_shared<hub::Status>(*h->Status);
  auto k = std::make_shared<hub::Key>(*st->Keys.begin()->second);
  k->Expires = 1;
  st->Keys["key1"] = k;
  h->Status = st;
  EXPECT_FALSE(m->updateStates(Context::Background()));
  EXPECT_FALSE(Has(StateOf(m, "F"), StateActive));
  m->WaitForWorkers();
}

TEST(UpdateTest, MeasurementsBoundWithProximity) {
  auto locs = std::make_shared<testmap::StubLocations>();
  locs->locateAll = false;
  locs->byIP["1.0.0.1"] = testmap::Loc("DE", 50, 8, 100);
  locs->byIP["1.0.0.2"] = testmap::Loc("DE", 50, 8, 100);
  locs->byIP["2001:db8::3"] = testmap::Loc("US", 40, -100, 200);
  Builder b;
  b.Hub("MeasA1", {.v4 = "1.0.0.1"});
  b.Hub("MeasB1", {.v4 = "1.0.0.2"});
  b.Hub("MeasC1", {.v6 = "2001:db8::3"});
  b.Hub("MeasD1", {.v4 = "9.9.9.9"});  // no location
  auto m = b.Build(locs, "MeasA1", true);
  // Pins bound before the home was set use the internet location: none.
  std::shared_lock l(m->Mutex());
  for (auto id : {"MeasA1", "MeasB1", "MeasC1", "MeasD1"}) {
    auto p = MustPin(m, id);
    ASSERT_NE(p->measurements, nullptr) << id;
    EXPECT_EQ(p->measurements->GetCalculatedCost(), 5000) << id;  // nothing measured
  }
  EXPECT_EQ(MustPin(m, "MeasD1")->LocationV4, nullptr);
  ASSERT_NE(MustPin(m, "MeasD1")->EntityV4, nullptr);
  l.unlock();

  // With a home hub its location is the own location.
  Builder b2;
  b2.Hub("MeasA1", {.v4 = "1.0.0.1"});
  b2.Hub("MeasB2", {.v4 = "1.0.0.2"});
  b2.Hub("MeasC2", {.v6 = "2001:db8::3"});
  auto m2 = Map::New("test2", true);
  m2->SetLocationSource(locs);
  m2->UpdateHub(b2.Get("MeasA1"));
  ASSERT_TRUE(m2->SetHome("MeasA1", nullptr));
  m2->UpdateHub(b2.Get("MeasB2"));
  m2->UpdateHub(b2.Get("MeasC2"));
  std::shared_lock l2(m2->Mutex());
  auto home = *MustPin(m2, "MeasA1")->LocationV4;
  EXPECT_EQ(MustPin(m2, "MeasB2")->measurements->GetGeoProximity(),
            home.EstimateNetworkProximity(*MustPin(m2, "MeasB2")->LocationV4));
  EXPECT_EQ(MustPin(m2, "MeasC2")->measurements->GetGeoProximity(),
            home.EstimateNetworkProximity(*MustPin(m2, "MeasC2")->LocationV6));
  EXPECT_GT(MustPin(m2, "MeasB2")->measurements->GetGeoProximity(),
            MustPin(m2, "MeasC2")->measurements->GetGeoProximity());
  l2.unlock();
  m->WaitForWorkers();
  m2->WaitForWorkers();
}

// A hub record can change before the map hears of it (a received status is
// applied to the record the map holds, and the map takes the save later),
// and a hub can be removed before its peers' updates come. In no order of
// these may a lane stay behind that points at a pin no longer on the map:
// after every step the lanes are paired, the distances exact, and a route
// search over every pin works.
TEST(UpdateTest, NoLaneOutlivesItsPins) {
  struct Step {
    enum { Withdraw, Update, Remove } what;
    std::string a, b;  // Withdraw: a stops announcing b
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"A's newer status is taken after B's update, B goes before it",
       {{Step::Withdraw, "A", "B"}, {Step::Update, "B"}, {Step::Remove, "B"}, {Step::Update, "A"}}},
      {"B stops announcing A, A is updated first, then A goes",
       {{Step::Withdraw, "B", "A"}, {Step::Update, "A"}, {Step::Remove, "A"}, {Step::Update, "B"}}},
      {"B stops announcing A, A is updated first, then B goes",
       {{Step::Withdraw, "B", "A"}, {Step::Update, "A"}, {Step::Remove, "B"}, {Step::Update, "A"}}},
      {"both stop, updates in turn, then the home goes",
       {{Step::Withdraw, "A", "B"},
        {Step::Withdraw, "B", "A"},
        {Step::Update, "B"},
        {Step::Update, "A"},
        {Step::Remove, "H"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    for (const char* id : {"H", "A", "B", "C"}) b.Hub(id);
    b.Link("H", "A");
    b.Link("A", "B");
    b.Link("B", "C");
    b.Link("H", "C");
    auto m = b.Build(nullptr, "H");
    testmap::ExpectLanesPaired(m);
    for (const auto& st : c.steps) {
      switch (st.what) {
        case Step::Withdraw:
          b.Withdraw(st.a, st.b);
          break;
        case Step::Update:
          m->UpdateHub(b.Get(st.a));
          break;
        case Step::Remove:
          m->RemoveHub(st.a);
          break;
      }
      testmap::ExpectLanesPaired(m);
      testmap::ExpectExactDistances(m);
      for (const auto& p : m->sortedPins(true)) {
        (void)FindRouteToHub(*m, p->ID(), nullptr, 5);
        (void)p->Export();
      }
    }
    m->WaitForWorkers();
  }
}

// Random churn: hubs change the lanes they announce, the map hears of some
// changes late or never, hubs go and come back, the home hub moves. After
// every step the map holds exactly the lanes that both ends announced in
// their last updates, paired, with exact distances.
TEST(UpdateTest, ChurnKeepsLanesPairedAndDistancesExact) {
  constexpr int kHubs = 24, kSteps = 3000;
  std::mt19937 rng(81);
  Builder b;
  std::vector<std::string> ids;
  std::map<std::string, std::set<std::string>> announced;  // by the records now
  for (int i = 0; i < kHubs; ++i) {
    ids.push_back(fmt::format("C{:02}", i));
    b.Hub(ids.back());
  }
  auto publish = [&](const std::string& id) {
    auto h = b.Get(id);
    std::lock_guard g(*h);
    auto st = std::make_shared<hub::Status>(*h->Status);
    st->Lanes.clear();
    for (const auto& peer : announced[id]) {
      auto l = std::make_shared<hub::Lane>();
      l->ID = peer;
      l->Latency = 10000000;
      l->Capacity = 100000000;
      st->Lanes.push_back(l);
    }
    h->Status = st;
  };
  // What the map was last given of each hub on it.
  std::map<std::string, std::set<std::string>> given;
  auto m = Map::New("test", false);
  m->SetLocationSource(std::make_shared<testmap::StubLocations>());
  auto pick = [&] { return ids[rng() % ids.size()]; };

  for (int step = 0; step < kSteps; ++step) {
    const std::string x = pick();
    const unsigned op = rng() % 100;
    if (op < 45) {
      const std::string y = pick();
      if (y == x) continue;
      if (!announced[x].erase(y)) announced[x].insert(y);
      publish(x);
    } else if (op < 85) {
      m->UpdateHub(b.Get(x));
      given[x] = announced[x];
    } else if (op < 95) {
      m->RemoveHub(x);
      given.erase(x);
    } else if (given.count(x)) {
      ASSERT_TRUE(m->SetHome(x, nullptr));
    }
    SCOPED_TRACE(::testing::Message() << "step " << step);
    testmap::ExpectLanesPaired(m);
    testmap::ExpectExactDistances(m);
    std::shared_lock l(m->Mutex());
    for (const auto& [a, as] : given) {
      for (const auto& [c, cs] : given) {
        if (a == c) continue;
        const bool want = as.count(c) && cs.count(a);
        ASSERT_EQ(MustPin(m, a)->ConnectedTo.count(c) == 1, want) << a << "-" << c;
      }
    }
    if (HasFailure()) break;
  }
  m->WaitForWorkers();
}

// An impostor that failed verification announces an honest hub's address.
// Whichever arrives first and whichever was first seen earlier, the honest
// hub stays usable; a valid newcomer on the address still supersedes it.
TEST(UpdateTest, InvalidImpostorSupersedesNobody) {
  struct Case {
    std::string name;
    int64_t impostorFirstSeen;
    bool impostorInvalid;
    bool impostorFirst;
    bool honestSuperseded;
  } cases[] = {
      {"invalid, newer, after", 2000, true, false, false},
      {"invalid, newer, before", 2000, true, true, false},
      {"invalid, older, after", 500, true, false, false},
      {"invalid, older, before", 500, true, true, false},
      {"valid, newer, after", 2000, false, false, true},
      {"valid, newer, before", 2000, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.Hub("H", {.v4 = "1.0.0.1"});
    b.Hub("Honest", {.v4 = "1.0.0.2", .firstSeen = 1000});
    auto imp = b.Hub("Impostor", {.v4 = "1.0.0.2", .firstSeen = c.impostorFirstSeen});
    imp->InvalidInfo = c.impostorInvalid;
    b.Link("H", "Honest");
    b.Link("H", "Impostor");
    auto m = Map::New("test", false);
    m->SetLocationSource(std::make_shared<testmap::StubLocations>());
    m->UpdateHub(b.Get("H"));
    if (c.impostorFirst) m->UpdateHub(imp);
    m->UpdateHub(b.Get("Honest"));
    if (!c.impostorFirst) m->UpdateHub(imp);
    ASSERT_TRUE(m->SetHome("H", nullptr));
    EXPECT_EQ(Has(StateOf(m, "Honest"), StateSuperseded), c.honestSuperseded);
    Options o;
    o.RoutingProfile = "single-hop";
    auto rs = FindRouteToHub(*m, "Honest", &o, 3);
    EXPECT_EQ(rs.has_value(), !c.honestSuperseded) << (rs ? "" : rs.error().Message());
    m->WaitForWorkers();
  }
}

class BootstrapTest : public hub::testutil::StoreTest {};

TEST_F(BootstrapTest, AddsOnlyHubsNotInTheStore) {
  const std::string stored = hub::testutil::MakeHubID("Ed25519", {1, 2, 3});
  const std::string fresh = hub::testutil::MakeHubID("Ed25519", {4, 5, 6});
  auto h = hub::ParseBootstrapHub("tcp://1.0.0.1:17#" + stored, "test");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_FALSE((*h)->Save());

  auto m = Map::New("test", false);
  // Already stored: nothing added, no error.
  EXPECT_FALSE(m->AddBootstrapHubs({"tcp://1.0.0.1:17#" + stored}));
  EXPECT_FALSE(m->GetPin(stored).second);
  // One failure and one new hub: no error.
  EXPECT_FALSE(m->AddBootstrapHubs({"bad", "tcp://1.0.0.2:17#" + fresh}));
  EXPECT_TRUE(m->GetPin(fresh).second);
  // Only failures: the last one.
  Error err = m->AddBootstrapHubs({"bad", "worse"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("invalid bootstrap hub: ")) << err.Message();
  m->WaitForWorkers();
}

}  // namespace
}  // namespace privnet::navigator
