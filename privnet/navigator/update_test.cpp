// Map updates from hub records.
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
