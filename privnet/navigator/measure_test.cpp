// Lane costs, measuring and the orderings.
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "privnet/hub/testutil_test.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using testmap::Builder;
using testmap::MustPin;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Copies the bytes instead of casting the pointer, since reading a float through a uint32_t
// pointer breaks the aliasing rules. Comparing bits also tells apart values that a printed float
// would show alike.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// The cost is the latency in milliseconds plus a part that shrinks with capacity: 25 ms at
// 50000000 costs 85, so capacity adds 60. A zero latency counts as 1000 and a zero capacity as
// 4000, which gives 5000 when both are unmeasured. From 10000000000 upwards capacity adds nothing.
TEST(LaneCostTest, Table) {
  struct Case {
    nanoseconds latency;
    int64_t capacity;
    float cost;
  } cases[] = {
      {nanoseconds(0), 0, 5000},
      {milliseconds(10), 100000000, 28.5f},
      {milliseconds(25), 50000000, 85},
      {milliseconds(1), 10000000000, 1},
      {milliseconds(20), 0, 4020},
      {nanoseconds(0), 1000000000, 1004.5f},
      {milliseconds(50), 1000000, 960},
      {milliseconds(50), 999999, 1050.009f},
      {milliseconds(50), 20000000000, 50},
      {nanoseconds(1500000), 10000000000, 1.5f},
      // Below zero counts as unmeasured: never a negative cost.
      {nanoseconds(-1), 0, 5000},
      {milliseconds(-1000000000000), 10000000000, 1000},
      {milliseconds(10), -1, 4010},
      {milliseconds(-5), -1000000000000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.latency.count() << "ns " << c.capacity);
    // Exact comparison works because each expected value is itself a float, so 1050.009f is
    // already rounded the way the result has to be.
    EXPECT_EQ(CalculateLaneCost(c.latency, c.capacity), c.cost);
  }
  // Here the expected value is a double. Floats near 1050 lie about 0.00012 apart, so 1050.009
  // can't be hit exactly and needs a tolerance.
  EXPECT_NEAR(CalculateLaneCost(milliseconds(50), 999999), 1050.009, 0.001);
}

// The exact bits of costs that involve rounding, worked out step by step
// in 32-bit floats: a fused multiply-add or wider intermediates would
// change them.
TEST(LaneCostTest, BitStable) {
  struct Case {
    nanoseconds latency;
    int64_t capacity;
    // The expected float as its raw pattern: 0x4483404A is 1024 * (1 + 213066 / 8388608), about
    // 1050.009, the same result the table above expects for this input.
    uint32_t bits;
  } cases[] = {
      {milliseconds(50), 999999, 0x4483404A},
      {nanoseconds(12345678), 123456789, 0x41F3F35B},
      {nanoseconds(987654321), 3333333, 0x44D2F4F0},
      {nanoseconds(7), 7777777777, 0x3F8E391F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.latency.count() << "ns " << c.capacity);
    // Compared as integers, so a difference in the last bit fails. The message repeats the result
    // in hex to match the notation of the table.
    EXPECT_EQ(Bits(CalculateLaneCost(c.latency, c.capacity)), c.bits)
        << std::hex << Bits(CalculateLaneCost(c.latency, c.capacity));
  }
}

// For direct neighbours the cost is read as whole minutes, held between 30 minutes and 3 hours:
// 45.9 gives 45. Otherwise it counts three times, held between 2 and 30 hours: 85 gives 255
// minutes, or 4:15. The 3.0e38 row would exceed the float range when tripled and must still end at
// the upper limit.
TEST(MeasureTest, TimeToLive) {
  struct Case {
    float cost;
    bool direct;
    nanoseconds ttl;
  } cases[] = {
      {28.5f, true, minutes(30)},
      {45.9f, true, minutes(45)},
      {200, true, hours(3)},
      {85, false, hours(4) + minutes(15)},
      {10, false, hours(2)},
      {1000000, true, hours(3)},
      {1000000, false, hours(30)},
      {3.0e38f, false, hours(30)},
      {-5, true, minutes(30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measurementTTL(c.cost, c.direct), c.ttl) << c.cost << " " << c.direct;
  }
}

// Sets the measurements of a pin's hub.
void Measure(const PinPtr& p, float cost, float proximity, nanoseconds latency, int64_t capacity) {
  auto& m = p->measurements;
  // A fatal assertion returns from this helper alone, which is why the helper must return void;
  // the calling test carries on.
  ASSERT_NE(m, nullptr);
  m->SetCalculatedCost(cost);
  m->SetGeoProximity(proximity);
  m->SetLatency(latency);
  m->SetCapacity(capacity);
}

std::vector<std::string> IDs(const std::vector<PinPtr>& pins) {
  std::vector<std::string> out;
  for (auto& p : pins) out.push_back(p->ID());
  return out;
}

TEST(MeasureTest, Orderings) {
  Builder b;
  for (auto id : {"OrdA", "OrdB", "OrdC", "OrdD", "OrdE"}) b.Hub(id);
  auto m = b.Build(nullptr, "", true);
  Measure(MustPin(m, "OrdA"), 50, 10, milliseconds(5), 1000);
  Measure(MustPin(m, "OrdB"), 20, 10, milliseconds(0), 5000);
  Measure(MustPin(m, "OrdC"), 50, 90, milliseconds(5), 1000);
  Measure(MustPin(m, "OrdD"), 20, 10, milliseconds(3), 5000);
  // OrdE plays the unmeasured hub: zero latency and capacity with a very high cost, so the three
  // measured orderings must put it last.
  Measure(MustPin(m, "OrdE"), 1000000, 0, milliseconds(0), 0);
  auto pins = m->pinList(true);

  // Ties on cost go to the higher proximity, then to the lower ID: OrdC (90) beats OrdA (10) at
  // cost 50, while OrdB and OrdD agree in both and fall back to their IDs.
  sortByLowestMeasuredCost(pins);
  EXPECT_EQ(IDs(pins), (std::vector<std::string>{"OrdB", "OrdD", "OrdC", "OrdA", "OrdE"}));
  // A latency of zero means unmeasured and not fastest, so OrdB drops behind the 5 ms pins
  // although it was first by cost.
  sortByLowestMeasuredLatency(pins);
  EXPECT_EQ(IDs(pins), (std::vector<std::string>{"OrdD", "OrdC", "OrdA", "OrdB", "OrdE"}));
  // The sort before left OrdD ahead of OrdB. Their capacities and proximities are equal, so OrdB
  // coming first shows that the ID decides and not the incoming order.
  sortByHighestMeasuredCapacity(pins);
  EXPECT_EQ(IDs(pins), (std::vector<std::string>{"OrdB", "OrdD", "OrdC", "OrdA", "OrdE"}));
  sortByPinID(pins);
  EXPECT_EQ(IDs(pins), (std::vector<std::string>{"OrdA", "OrdB", "OrdC", "OrdD", "OrdE"}));
  // The larger suggested distance goes first, so OrdE leads with 3 in spite of its cost; the pins
  // sharing distance 1 are ordered by cost as above.
  sortBySuggestedHopDistanceInRegionAndLowestMeasuredCost(
      pins, [](const Pin& p) { return p.ID() == "OrdE" ? 3 : 1; });
  EXPECT_EQ(IDs(pins), (std::vector<std::string>{"OrdE", "OrdB", "OrdD", "OrdC", "OrdA"}));

  // Pins without measurements count as unmeasured.
  Builder b2;
  b2.Hub("X1");
  b2.Hub("X0");
  auto m2 = b2.Build();
  auto p2 = m2->pinList(true);
  sortByLowestMeasuredCost(p2);
  EXPECT_EQ(IDs(p2), (std::vector<std::string>{"X0", "X1"}));

  std::vector<float> costs = {3, 1, 2};
  sortCostsByLowest(costs);
  EXPECT_EQ(costs, (std::vector<float>{1, 2, 3}));
  m->WaitForWorkers();
  m2->WaitForWorkers();
}

// A map with a home hub and direct neighbours that measuring may pick.
struct MeasureMap {
  MapPtr m;
  std::vector<std::string> called;
};

// Measurements are shared per hub ID in the process: every map gets hub IDs
// of its own, so that a repeated test starts unmeasured.
MeasureMap NeighbourMap(std::string prefix, int n) {
  // Counts across the tests of the process. With serial 6 the prefix Fresh yields Fresh6xHome and
  // Fresh6xN0, so a later run meets IDs without earlier measurements.
  static std::atomic<int> serial{0};
  prefix += fmt::format("{}x", serial++);
  Builder b;
  b.Hub(prefix + "Home");
  for (int i = 0; i < n; ++i) {
    std::string id = fmt::format("{}N{}", prefix, i);
    b.Hub(id);
    b.Link(prefix + "Home", id);
  }
  MeasureMap mm;
  mm.m = b.Build(nullptr, prefix + "Home", true);
  // Cheapest first: N0, N1, ...
  for (int i = 0; i < n; ++i) {
    // Costs from 10 upwards fix the order of the run. With five neighbours they end at 14, which
    // keeps the time to live at its 30 minute minimum.
    MustPin(mm.m, fmt::format("{}N{}", prefix, i))->measurements->SetCalculatedCost(10 + i);
  }
  return mm;
}

// Timeouts are counted over the whole run, not in a row: in the second case calls 1, 3 and 4 fail,
// so the fourth ends it. Stopping, explicit ack and no activity don't count, nor does a try-again
// error marked external. A local try-again ends the run at once.
TEST(MeasureTest, RunEndsOnThirdErrorOrLocalContention) {
  struct Case {
    std::string name;
    std::vector<terminal::Error> results;  // by call
    // Includes the call whose result ends the run.
    size_t calls;
  } cases[] = {
      {"all fine", {{}, {}, {}, {}, {}}, 5},
      {"third error ends", {terminal::ErrTimeout(), {}, terminal::ErrTimeout(), terminal::ErrTimeout(), {}}, 4},
      {"two errors go on", {terminal::ErrTimeout(), terminal::ErrTimeout(), {}, {}, {}}, 5},
      {"normal endings", {terminal::ErrStopping(), terminal::ErrExplicitAck(), terminal::ErrNoActivity(), {}, {}}, 5},
      {"local try again ends", {{}, terminal::ErrTryAgainLater(), {}, {}, {}}, 2},
      {"remote try again goes on",
       {terminal::ErrTryAgainLater().AsExternal(), terminal::ErrTryAgainLater().AsExternal(),
        terminal::ErrTryAgainLater().AsExternal(), {}, {}},
       5},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mm = NeighbourMap(fmt::format("Run{}", run++), 5);
    std::vector<std::string> called;
    mm.m->SetMeasureHubFunc([&](const Context&, const std::shared_ptr<hub::Hub>& h,
                                nanoseconds ttl) -> terminal::Error {
      EXPECT_EQ(ttl, minutes(30));  // direct neighbours, cheap
      // Taken before the push, so the first call uses results[0].
      size_t i = called.size();
      called.push_back(h->ID);
      // A measurement lands in the hub's shared measurements.
      h->GetMeasurements()->SetLatency(milliseconds(10));
      // Stored before the result is returned, so a call that reports an error has left values
      // behind too.
      h->GetMeasurements()->SetCapacity(100000000);
      return i < c.results.size() ? c.results[i] : terminal::Error();
    });
    // Ending early is not a failure of the task: measureHubs returns no error in each of these
    // cases.
    EXPECT_FALSE(mm.m->measureHubs(Context::Background()));
    EXPECT_EQ(called.size(), c.calls);
    // Cheapest first; the home hub is not measured.
    for (size_t i = 0; i < called.size(); ++i) {
      EXPECT_TRUE(called[i].ends_with(fmt::format("N{}", i)));
    }
    // Measured links get their cost.
    if (!called.empty()) {
      // 10 ms at 100000000 costs 28.5, which replaces the preset cost of 10. This holds even where
      // the first call returned a timeout, because the values had been stored by then.
      EXPECT_EQ(MustPin(mm.m, called[0])->measurements->GetCalculatedCost(), 28.5f);
    }
    mm.m->WaitForWorkers();
  }
}

TEST(MeasureTest, FreshMeasurementsAreSkipped) {
  auto mm = NeighbourMap("Fresh", 2);
  auto p = mm.m->sortedPins(true)[1];  // after the home hub
  // Guards the index above: were the order different, the test would refresh the wrong hub.
  ASSERT_TRUE(p->ID().ends_with("N0"));
  // Setting both values makes N0 freshly measured, so the single call expected below must be for
  // N1.
  p->measurements->SetLatency(milliseconds(5));
  p->measurements->SetCapacity(1000000000);
  int calls = 0;
  mm.m->SetMeasureHubFunc([&](const Context&, const std::shared_ptr<hub::Hub>&, nanoseconds) {
    ++calls;
    return terminal::Error();
  });
  EXPECT_FALSE(mm.m->measureHubs(Context::Background()));
  EXPECT_EQ(calls, 1);

  // Without a MeasureHub the run reports "not available" per hub and stops
  // after the third.
  auto mm2 = NeighbourMap("NoFunc", 4);
  // Relies on no default function being set, as it would be used for a map without its own.
  EXPECT_FALSE(mm2.m->measureHubs(Context::Background()));

  // Without a home hub nothing is measured.
  Builder b;
  b.Hub("NoHomeA");
  auto m = b.Build(nullptr, "", true);
  m->SetMeasureHubFunc([&](const Context&, const std::shared_ptr<hub::Hub>&, nanoseconds) {
    // Reports the failure without returning, since the lambda still has to deliver an Error.
    ADD_FAILURE() << "measured without home";
    return terminal::Error();
  });
  EXPECT_FALSE(m->measureHubs(Context::Background()));
  mm.m->WaitForWorkers();
  mm2.m->WaitForWorkers();
  m->WaitForWorkers();
}

TEST(MeasureTest, DefaultMeasureHubFunc) {
  auto mm = NeighbourMap("Default", 1);
  int defaults = 0, own = 0;
  SetDefaultMeasureHubFunc([&](const Context&, const std::shared_ptr<hub::Hub>&, nanoseconds) {
    // Stores no measurement, so the one neighbour stays due and each of the three runs below asks
    // for it again.
    ++defaults;
    return terminal::Error();
  });
  EXPECT_FALSE(mm.m->measureHubs(Context::Background()));
  EXPECT_EQ(defaults, 1);
  // A map's own function goes first.
  mm.m->SetMeasureHubFunc([&](const Context&, const std::shared_ptr<hub::Hub>&, nanoseconds) {
    ++own;
    return terminal::Error();
  });
  EXPECT_FALSE(mm.m->measureHubs(Context::Background()));
  EXPECT_EQ(own, 1);
  EXPECT_EQ(defaults, 1);
  // Clearing the map's own function brings the default back into use.
  mm.m->SetMeasureHubFunc(nullptr);
  EXPECT_FALSE(mm.m->measureHubs(Context::Background()));
  EXPECT_EQ(defaults, 2);
  // The default is shared by the process and captures locals of this test by reference, so it must
  // be cleared before they go away.
  SetDefaultMeasureHubFunc(nullptr);
  mm.m->WaitForWorkers();
}

// The base fixture supplies mem_, the storage that the checks below look into.
class SaveTest : public hub::testutil::StoreTest {};

TEST_F(SaveTest, SavesChangedMeasurements) {
  Builder b;
  b.Hub("SaveA");
  b.Hub("SaveB");
  auto m = b.Build(nullptr, "", true);
  // Bound measurements got their cost: both changed.
  m->SaveMeasuredHubs();
  // The key holds the map name before the hub ID; a Builder without a name uses "test".
  EXPECT_TRUE(mem_->Has("wyr/hubs/test/SaveA"));
  EXPECT_TRUE(mem_->Has("wyr/hubs/test/SaveB"));

  // Pins without measurements are not saved.
  Builder b2("other");
  b2.Hub("SaveC");
  auto m2 = b2.Build();
  m2->SaveMeasuredHubs();
  // The name "other" gives this map keys of its own, apart from those written above.
  EXPECT_FALSE(mem_->Has("wyr/hubs/other/SaveC"));
  m->WaitForWorkers();
  m2->WaitForWorkers();
}

}  // namespace
}  // namespace privnet::navigator
