// The network optimization.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "privnet/navigator/optimize.hpp"
#include "privnet/navigator/nearest.hpp"
#include "privnet/navigator/region.hpp"
#include "privnet/navigator/route.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using testmap::Builder;
using testmap::MustPin;
using std::chrono::minutes;
namespace geoip = firewall::intel::geoip;

// Pins with both flags end up regarded in these tests; those with StateActive alone are
// connectable but not regarded.
constexpr auto kRegarded = static_cast<PinState>(StateReachable | StateActive);

// Atomic because the concurrent test reads the clock from several threads. It is not reset between
// tests, which is fine as each test builds its own map and only time differences matter.
std::atomic<int64_t> fakeNowSec{1800000000};
Clock::time_point FakeNow() { return Clock::time_point(std::chrono::seconds(fakeNowSec.load())); }

// The defaults describe a regarded pin with valid measurements, so a test spells out only what
// differs.
struct PinSetup {
  std::string id;
  PinState state = kRegarded;
  float cost = 100;
  bool valid = true;
};

class OptimizeTest : public ::testing::Test {
 protected:
  void SetUp() override { hub::SetNowForTesting(&FakeNow); }
  void TearDown() override {
    hub::SetNowForTesting(nullptr);
    // The callbacks capture locals of the test body by reference, so none may stay installed for
    // the next test.
    SetLapseCraneTrafficPeriods(nullptr);
    if (m) m->WaitForWorkers();
  }

  // A measuring map with the home hub prefix+"H" and the given pins (IDs
  // get the prefix: the measurements of a hub ID are shared process-wide).
  void Build(const std::string& prefix, const std::vector<PinSetup>& pins,
             const std::vector<std::pair<std::string, std::string>>& links = {}) {
    prefix_ = prefix;
    Builder b(prefix);
    b.Hub(prefix + "H");
    for (const auto& s : pins) b.Hub(prefix + s.id);
    for (const auto& [x, y] : links) b.Link(prefix + x, prefix + y);
    m = b.Build(nullptr, prefix + "H", true);
    std::unique_lock w(m->Mutex());
    // The assignment replaces all flags, so the home flag has to be named again.
    MustPin(m, prefix + "H")->State = static_cast<PinState>(StateIsHomeHub | kRegarded);
    for (const auto& s : pins) Set(s);
  }
  // REQUIRES: the map's write lock.
  void Set(const PinSetup& s) {
    auto p = MustPin(m, prefix_ + s.id);
    p->State = s.state;
    auto& ms = p->measurements;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_NE(ms, nullptr);
    ms->SetCalculatedCost(s.cost);
    // Zero latency and capacity make the measurements count as invalid in the 80% check.
    ms->SetLatency(s.valid ? std::chrono::milliseconds(10) : std::chrono::nanoseconds(0));
    ms->SetCapacity(s.valid ? 1000000 : 0);
  }
  void SetState(const std::vector<PinSetup>& setups) {
    std::unique_lock w(m->Mutex());
    for (const auto& s : setups) Set(s);
  }
  PinPtr P(const std::string& id) { return MustPin(m, prefix_ + id); }

  // "id reason" per suggestion, "+" marking duplicates.
  std::vector<std::string> Suggested(const OptimizationResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.SuggestedConnections) {
      EXPECT_EQ(s.Hub, s.pin->Hub);
      // The prefix is cut off so that expectations can use the short IDs.
      out.push_back(s.pin->ID().substr(prefix_.size()) + " " + s.Reason +
                    (s.Duplicate ? " +" : ""));
    }
    return out;
  }

  MapPtr m;
  std::string prefix_;
};

using Want = std::vector<std::string>;

TEST_F(OptimizeTest, Bootstrap) {
  // No pin is reachable, so none is regarded and bootstrap applies. P4 is the cheapest but
  // offline, so it is not suggested; the others follow by cost: 10, 30, 40.
  Build("OB", {{"P1", StateActive, 40},
               {"P2", StateActive, 10},
               {"P3", StateActive, 30},
               {"P4", StateOffline, 5}});
  auto r = Optimize(*m, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Purpose, "bootstrap");
  EXPECT_EQ(r->Approach, Want{"Connect to a near Hub to connect to the network."});
  EXPECT_EQ(r->MaxConnect, 1);
  EXPECT_FALSE(r->StopOthers);
  EXPECT_EQ(Suggested(*r), (Want{"P2 bootstrap", "P3 bootstrap", "P1 bootstrap"}));
}

TEST_F(OptimizeTest, DesegregationOncePerHour) {
  std::vector<PinSetup> pins;
  // Five regarded and five merely active pins make 10 connectable, and 10 / 2 >= 5 just meets the
  // condition. X is offline and does not count.
  for (int i = 1; i <= 5; ++i) pins.push_back({"R" + std::to_string(i), kRegarded, float(i)});
  for (int i = 1; i <= 5; ++i) pins.push_back({"U" + std::to_string(i), StateActive, float(10 - i)});
  pins.push_back({"X", StateOffline, 1});
  Build("OD", pins);
  int lapsed = 0;
  SetLapseCraneTrafficPeriods([&] { lapsed++; });

  // Viewing uses up nothing.
  for (int i = 0; i < 2; ++i) {
    auto view = AnalyzeOptimization(*m, nullptr);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Purpose, "desegregate");
  }
  auto r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "desegregate");
  EXPECT_EQ(r->Approach,
            Want{"Attempt to desegregate network by connection to an unreachable Hub."});
  EXPECT_EQ(r->MaxConnect, 1);
  // Costs are 10 - i, from 5 for U5 to 9 for U1, hence the falling order. The regarded R pins are
  // reachable and therefore left out.
  EXPECT_EQ(Suggested(*r), (Want{"U5 desegregate", "U4 desegregate", "U3 desegregate",
                                  "U2 desegregate", "U1 desegregate"}));
  // Desegregation returns before the step that lapses the periods.
  EXPECT_EQ(lapsed, 0);

  // One minute short of the backoff, so the run falls through to the target structure.
  fakeNowSec += 59 * 60;
  r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "target-structure");
  EXPECT_EQ(lapsed, 1);
  // A view reaches the same phase but must leave the counter alone.
  r = AnalyzeOptimization(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "target-structure");
  EXPECT_EQ(lapsed, 1);

  // Exactly one hour since the attempt; the comparison includes the boundary.
  fakeNowSec += 60;
  r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "desegregate");

  // 11 connectable, 6 regarded: 5 < 6.
  fakeNowSec += 3600;
  // The hour is over again, so only the ratio holds desegregation back.
  SetState({{"X", StateActive, 1}, {"U1", kRegarded, 9}});
  r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "target-structure");

  // Every connectable pin reachable: desegregation applies and suggests
  // nothing, and the next attempt waits an hour.
  SetState({{"X", StateOffline, 1},
            {"U1", StateReachable, 9},
            {"U2", StateReachable, 8},
            {"U3", StateReachable, 7},
            {"U4", StateReachable, 6},
            {"U5", StateReachable, 5}});
  // The previous run recorded no attempt, so one is still due. The U pins now lack StateActive,
  // which leaves five regarded of 10 connectable.
  r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "desegregate");
  EXPECT_TRUE(r->SuggestedConnections.empty());
  r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "target-structure");
}

TEST_F(OptimizeTest, WaitForMeasurements) {
  std::vector<PinSetup> pins;
  // Seven valid of ten: 7 * 10 < 10 * 8, so the run waits. Making P7 valid below gives 80 against
  // 80, which is enough.
  for (int i = 0; i < 10; ++i) pins.push_back({"P" + std::to_string(i), kRegarded, 10, i < 7});
  Build("OW", pins);
  // Keep desegregation out: more regarded than half the connectable.
  auto r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "wait");
  EXPECT_EQ(r->Approach,
            Want{"Wait for measurements of 80% of regarded nodes for better optimization."});
  // A waiting result keeps the defaults, so it asks for no new connection and does not stop
  // others.
  EXPECT_EQ(r->MaxConnect, 0);
  EXPECT_TRUE(r->SuggestedConnections.empty());
  SetState({{"P7", kRegarded, 10, true}});
  r = Optimize(*m, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Purpose, "target-structure");
  EXPECT_EQ(r->MaxConnect, 3);
  EXPECT_TRUE(r->StopOthers);
}

std::shared_ptr<Region> NewRegion(const std::string& id) {
  return std::make_shared<Region>(id, "Region " + id, nullptr,
                                  firewall::profile::endpoints::Endpoints{});
}

TEST_F(OptimizeTest, Satellite) {
  Build("OS", {{"G", kRegarded, 1}, {"Ra", kRegarded, 2}, {"Sa", kRegarded, 3},
               {"Rb", kRegarded, 4}});
  auto one = NewRegion("one"), two = NewRegion("two");
  {
    std::unique_lock w(m->Mutex());
    // The home hub is added to neither region, which selects the satellite step.
    m->regions = {one, two};
    one->addPin(P("Ra"));
    one->addPin(P("Rb"));
    two->addPin(P("Sa"));
    // Region one may suggest only its cheapest pin, Ra. Region two asks for five but holds one,
    // and a short list is given as it is.
    one->satelliteMinLanes = 1;
    two->satelliteMinLanes = 5;
  }
  int lapsed = 0;
  SetLapseCraneTrafficPeriods([&] { lapsed++; });
  auto r = Optimize(*m, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Purpose, "target-structure");
  EXPECT_EQ(r->Approach, (Want{"Connect to best (lowest cost) 3 Hubs globally.",
                               "Connect satellite to regions."}));
  // The regional picks were already among the three cheapest overall, so both carry the duplicate
  // mark.
  EXPECT_EQ(Suggested(*r), (Want{"G best globally", "Ra best globally", "Sa best globally",
                                  "Ra best to region one +", "Sa best to region two +"}));
  EXPECT_EQ(lapsed, 1);

  // The analysis is gone after the run.
  std::shared_lock l(m->Mutex());
  EXPECT_TRUE(m->regardedPins.empty());
  EXPECT_TRUE(one->regardedPins.empty());
  for (auto& [id, p] : m->all) EXPECT_EQ(p->analysis, nullptr) << id;
}

// Home region "one": H-A-B-C-D-E in a chain; region "two": X, Y, Z with
// lanes B-X 50, C-X 60, D-Y 70.
TEST_F(OptimizeTest, TargetStructureInRegion) {
  Build("OR",
        {{"A", kRegarded, 10},
         {"B", kRegarded, 20},
         {"C", kRegarded, 30},
         {"D", kRegarded, 40},
         {"E", kRegarded, 50},
         {"X", kRegarded, 15},
         {"Y", kRegarded, 25},
         {"Z", kRegarded, 35}},
        {{"H", "A"}, {"A", "B"}, {"B", "C"}, {"C", "D"}, {"D", "E"}, {"B", "X"}, {"C", "X"},
         {"D", "Y"}});
  auto one = NewRegion("one"), two = NewRegion("two");
  {
    std::unique_lock w(m->Mutex());
    m->regions = {one, two};
    for (auto id : {"H", "A", "B", "C", "D", "E"}) one->addPin(P(id));
    for (auto id : {"X", "Y", "Z"}) two->addPin(P(id));
    one->internalMinLanesOnHub = 1;
    one->internalMaxHops = 2;
    one->regionalMaxLanesOnHub = 3;
    // Three lanes lead into region two, short of five, and the dearest counted is 70. X already
    // has its two lanes, but its cost of 15 undercuts the 60 among them: a replacement, and the
    // count becomes four. Y has one lane and takes the fifth place. Z, at 35, has no lane and
    // undercuts 70, so it replaces an unrelated one.
    two->regionalMinLanes = 5;
    two->regionalMaxLanesOnHub = 2;
    // Must have no effect: the home hub is in a region, so the satellite step is skipped.
    two->satelliteMinLanes = 9;
    P("B")->ConnectedTo.at(prefix_ + "X").Cost = 50;
    P("C")->ConnectedTo.at(prefix_ + "X").Cost = 60;
    P("D")->ConnectedTo.at(prefix_ + "Y").Cost = 70;
  }
  auto r = Optimize(*m, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Purpose, "target-structure");
  EXPECT_EQ(r->Approach, (Want{"Connect to best (lowest cost) 3 Hubs globally.",
                               "Connect to best (lowest cost) 1 Hubs within the region.",
                               "Satisfy max hop constraint of 2 within the region.",
                               "Connect region to other regions."}));
  // A, X and B are the cheapest. From B, the regional distances of C, D and E are 3, 4 and 5, all
  // above the limit of 2. E, the farthest, goes first and brings D only to 3; D in turn leaves C
  // at 3, so all three are suggested.
  EXPECT_EQ(Suggested(*r), (Want{"A best globally",
                                  "X best globally",
                                  "B best globally",
                                  "A best in region +",
                                  "E satisfy regional hop constraint",
                                  "D satisfy regional hop constraint",
                                  "C satisfy regional hop constraint",
                                  "X replace cross-region lane on pin +",
                                  "Y occupy cross-region lane on pin",
                                  "Z replace unrelated cross-region lane"}));
}

class IdleTerminal : public ActiveTerminal {
 public:
  bool Abandoning() const override { return false; }
  void SetChangeNotifyFuncOnce(std::function<void()>) override {}
};

// Optimizations, views, route searches and nearest-hub searches run at once
// while terminals come and go.
TEST_F(OptimizeTest, Concurrent) {
  std::vector<PinSetup> pins;
  for (int i = 0; i < 8; ++i) pins.push_back({"P" + std::to_string(i), kRegarded, float(i + 1)});
  Build("OC", pins, {{"H", "P0"}, {"H", "P1"}, {"P0", "P2"}, {"P1", "P3"}, {"P2", "P4"},
                     {"P3", "P4"}, {"P4", "P5"}, {"P5", "P6"}, {"P6", "P7"}, {"P0", "P1"}});
  std::atomic<int> lapsed{0};
  SetLapseCraneTrafficPeriods([&] { lapsed++; });
  // Threads only raise this flag; the check is made once, after they have all been joined.
  std::atomic<bool> failed{false};
  Options any;
  any.NoDefaults = true;
  any.RoutingProfile = "triple-hop";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The offset by t starts each thread on a different operation, so unlike ones overlap from
        // the beginning.
        switch ((t + i) % 4) {
          case 0:
            if (!Optimize(*m, nullptr)) failed = true;
            break;
          case 1:
            if (!AnalyzeOptimization(*m, nullptr)) failed = true;
            break;
          case 2:
            if (!FindRouteToHub(*m, prefix_ + "P4", &any, 3)) failed = true;
            break;
          case 3: {
            geoip::Location target;
            auto r = FindNearestHubs(*m, &target, &target, &any, HubType::TransitHub, 3);
            // Finding no pin near the empty location is an accepted outcome; other errors fail the
            // test.
            if (!r && r.error().Message() != "no pins found near destination") failed = true;
            break;
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    auto conn = std::make_shared<PinConnection>();
    conn->Terminal = std::make_shared<IdleTerminal>();
    // Even rounds detach the terminal and odd ones attach it, on a pin that lies on a path to P4,
    // the target of the route searches.
    for (int i = 0; i < 100; ++i) P("P2")->SetActiveTerminal(i % 2 ? conn : nullptr);
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  // All eight pins are regarded and validly measured, so each Optimize reaches the target
  // structure and lapses the periods.
  EXPECT_GT(lapsed.load(), 0);
}

TEST_F(OptimizeTest, Errors) {
  m = Builder("OE").Build(nullptr, "", true);
  auto r = Optimize(*m, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(foundation::errors::Is(r.error(), ErrEmptyMap()));
  // TearDown waits only for the map held last, so this one is waited for before it is replaced.
  m->WaitForWorkers();
  Builder b("OE2");
  b.Hub("OE2a");
  b.Hub("OE2b");
  m = b.Build(nullptr, "", true);
  // This map has pins, so the run passes the empty check and stops at the missing home hub.
  r = AnalyzeOptimization(*m, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(foundation::errors::Is(r.error(), ErrHomeHubUnset()));
}

}  // namespace
}  // namespace privnet::navigator
