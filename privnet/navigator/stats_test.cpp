// Map statistics, their text form and the map gauges with their cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "foundation/metrics/metrics.hpp"
#include "privnet/navigator/module.hpp"
#include "privnet/navigator/stats.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using namespace std::chrono_literals;
using testmap::Builder;
using testmap::MustPin;

// A terminal that is not being abandoned and drops its change callback, which is enough for its
// pin to be counted in ActiveTerminals.
class StubTerminal : public ActiveTerminal {
 public:
  bool Abandoning() const override { return false; }
  void SetChangeNotifyFuncOnce(std::function<void()>) override {}
};

// Splits at newlines. The newline that ends the text adds no empty element, so the size is the
// exact number of lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Builds a star of eleven hubs with StatN00 in the middle, plus one lane between two of the outer
// hubs, so that three different lane counts occur and one of them has two digits.
TEST(MapStatsTest, CountsAndTextSortedAsText) {
  Builder b;
  b.Hub("StatN00", {.v4 = "1.0.0.1"});
  for (int i = 1; i <= 10; ++i) {
    std::string id = fmt::format("StatN{:02}", i);
    b.Hub(id, {.v4 = fmt::format("1.0.0.{}", i + 1)});
    b.Link("StatN00", id);
  }
  b.Link("StatN01", "StatN02");
  auto m = b.Build(nullptr, "StatN00");
  MustPin(m, "StatN03")->SetActiveTerminal(
      std::make_shared<PinConnection>(PinConnection{std::make_shared<StubTerminal>(), nullptr}));

  MapStats s = m->Stats();
  EXPECT_EQ(s.Name, "test");
  EXPECT_EQ(s.ActiveTerminals, 1);
  // All twelve flags are present even when their count is 0; StateNone is not one of them.
  EXPECT_EQ(s.States.size(), 12u);
  EXPECT_EQ(s.States.count(StateNone), 0u);
  EXPECT_EQ(s.States[StateIsHomeHub], 1);
  EXPECT_EQ(s.States[StateReachable], 11);
  EXPECT_EQ(s.States[StateInvalid], 0);
  // StatN00 has 10 lanes, StatN01 and StatN02 have 2 each through their extra link, and the other
  // 8 hubs have 1: 8 + 2 + 1 = 11 pins.
  EXPECT_EQ(s.Lanes, (std::map<int, int>{{1, 8}, {2, 2}, {10, 1}}));

  auto lines = Lines(s.String());
  // The title, one line for each flag, and one for each distinct lane count.
  ASSERT_EQ(lines.size(), 1u + 12u + 3u);
  EXPECT_EQ(lines[0], "Stats for Map test:");
  std::vector<std::string> states(lines.begin() + 1, lines.begin() + 13);
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  EXPECT_EQ(states[0], "State Active: 11 Hubs");
  EXPECT_NE(std::find(states.begin(), states.end(), "State IsHomeHub: 1 Hubs"), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), "State Invalid: 0 Hubs"), states.end());
  // A space sorts before the digit 0, so 1 Lanes precedes 10 Lanes, and both precede 2 Lanes.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 13, lines.end()),
            (std::vector<std::string>{"1 Lanes: 8 Hubs", "10 Lanes: 1 Hubs", "2 Lanes: 2 Hubs"}));
}

// Without pins the flag lines remain with zeros and the lane lines vanish: 1 + 12 = 13.
TEST(MapStatsTest, EmptyMap) {
  auto m = Map::New("empty", false);
  MapStats s = m->Stats();
  EXPECT_TRUE(s.Lanes.empty());
  EXPECT_EQ(s.ActiveTerminals, 0);
  auto lines = Lines(s.String());
  EXPECT_EQ(lines.size(), 13u);
}

TEST(MapStatsTest, ForeignAS) {
  namespace geoip = firewall::intel::geoip;
  auto loc = [](uint64_t asn) {
    auto l = std::make_shared<geoip::Location>();
    l->AutonomousSystemNumber = asn;
    return l;
  };
  // The rows below give the home's two locations first, then the pin's; a null pointer means that
  // the family has no location.
  struct Case {
    const char* name;
    std::shared_ptr<geoip::Location> home4, home6, pin4, pin6;
    bool want;
  };
  // In the second row home has only v4 and the pin only v6, so no family can be compared. In the
  // last row the pin's v4 is ignored because home has none, and v6 alone decides with 6 against 5.
  const Case cases[] = {
      {"nothing comparable", nullptr, nullptr, nullptr, nullptr, false},
      {"only one side has v4", loc(1), nullptr, nullptr, loc(2), false},
      {"v4 differs", loc(1), nullptr, loc(2), nullptr, true},
      {"v4 same", loc(1), nullptr, loc(1), nullptr, false},
      {"v4 differs, v6 same", loc(1), loc(5), loc(2), loc(5), false},
      {"both differ", loc(1), loc(5), loc(2), loc(6), true},
      {"v6 only differs", nullptr, loc(5), loc(1), loc(6), true},
  };
  for (const auto& c : cases) {
    Pin home("home", {}), pin("pin", {});
    home.LocationV4 = c.home4;
    home.LocationV6 = c.home6;
    pin.LocationV4 = c.pin4;
    pin.LocationV6 = c.pin6;
    EXPECT_EQ(inForeignAS(pin, home), c.want) << c.name;
  }
  Pin self("self", {});
  self.LocationV4 = loc(1);
  EXPECT_FALSE(inForeignAS(self, self));
}

// Runs the process-wide gauge cache on a clock that moves only when a test advances now.
class MapGaugesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::resetMapStatsForTesting();
    // The lambda captures the fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    detail::setMapStatsClockForTesting([this] { return now; });
  }
  void TearDown() override {
    detail::setMapStatsClockForTesting(nullptr);
    // The main map is global as well; clearing it keeps this test's map out of later ones.
    detail::setMainMapForTesting(nullptr);
    detail::resetMapStatsForTesting();
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
};

// Takes the capacity in bits per second, while the gauges report bytes. A failed assertion leaves
// only this helper, and the calling test runs on.
void Measure(const PinPtr& p, std::chrono::nanoseconds latency, int64_t capacity) {
  ASSERT_NE(p->measurements, nullptr);
  p->measurements->SetLatency(latency);
  p->measurements->SetCapacity(capacity);
}

// GaugeA is the best pin overall but shares the home's AS. GaugeC has more capacity than GaugeB
// but no location, so the foreign values must come from GaugeB.
TEST_F(MapGaugesTest, ValuesForeignASAndCache) {
  auto locs = std::make_shared<testmap::StubLocations>();
  // Only the addresses listed in byIP get a location, which leaves GaugeC without one.
  locs->locateAll = false;
  locs->byIP["1.0.1.1"] = testmap::Loc("DE", 50, 8, 100);
  locs->byIP["1.0.1.2"] = testmap::Loc("DE", 50, 8, 100);
  locs->byIP["1.0.1.3"] = testmap::Loc("FR", 48, 2, 200);
  Builder b;
  b.Hub("GaugeH", {.v4 = "1.0.1.1"});
  b.Hub("GaugeA", {.v4 = "1.0.1.2"});  // same AS as home
  b.Hub("GaugeB", {.v4 = "1.0.1.3"});  // foreign AS
  b.Hub("GaugeC", {.v4 = "1.0.1.4"});  // no location: not comparable
  for (auto id : {"GaugeA", "GaugeB", "GaugeC"}) b.Link("GaugeH", id);
  auto m = b.Build(locs, "GaugeH", true);
  Measure(MustPin(m, "GaugeA"), 10ms, 100000000);
  Measure(MustPin(m, "GaugeB"), 25ms, 40000000);
  Measure(MustPin(m, "GaugeC"), 30ms, 80000000);

  // Without a main map every value is 0.
  auto none = getMapStats();
  EXPECT_EQ(none.lowestLatency, 0);
  EXPECT_EQ(none.highestCapacity, 0);

  // The zeros read above are cached, so the new main map is not seen until they expire.
  now += mapStatsTTL;
  detail::setMainMapForTesting(m);
  EXPECT_DOUBLE_EQ(getLowestLatency(), 0.010);
  EXPECT_DOUBLE_EQ(getLowestLatencyFromFas(), 0.025);
  // GaugeA's 100000000 bits / 8; the foreign value below is GaugeB's 40000000 / 8.
  EXPECT_DOUBLE_EQ(getHighestCapacity(), 12500000);
  EXPECT_DOUBLE_EQ(getHighestCapacityFromFas(), 5000000);

  // Frozen for 55 s.
  Measure(MustPin(m, "GaugeA"), 1ms, 100000000);
  // GaugeB now beats GaugeA in capacity, so after the next rebuild the overall and the foreign
  // capacity are the same 400000000 / 8 = 50000000.
  Measure(MustPin(m, "GaugeB"), 2ms, 400000000);
  now += 54s;
  EXPECT_DOUBLE_EQ(getLowestLatency(), 0.010);
  EXPECT_DOUBLE_EQ(getHighestCapacityFromFas(), 5000000);
  // Exactly 55 s after the snapshot: the expiry instant itself already triggers the rebuild.
  now += 1s;
  EXPECT_DOUBLE_EQ(getLowestLatency(), 0.001);
  EXPECT_DOUBLE_EQ(getLowestLatencyFromFas(), 0.002);
  EXPECT_DOUBLE_EQ(getHighestCapacity(), 50000000);
  EXPECT_DOUBLE_EQ(getHighestCapacityFromFas(), 50000000);
}

// Covers the two early exits that leave the values at 0: a map without a home, then a map whose
// only pin is the home.
TEST_F(MapGaugesTest, TooFewPinsOrNoHomeGiveZeros) {
  Builder b;
  b.Hub("GaugeOnly", {.v4 = "1.0.2.1"});
  b.Hub("GaugeOther", {.v4 = "1.0.2.2"});
  b.Link("GaugeOnly", "GaugeOther");
  auto noHome = b.Build(nullptr, "", true);
  // With a real measurement present, the zeros can only come from the missing home.
  Measure(MustPin(noHome, "GaugeOther"), 10ms, 1000);
  detail::setMainMapForTesting(noHome);
  auto v = getMapStats();
  EXPECT_EQ(v.lowestLatency, 0);
  EXPECT_EQ(v.highestCapacity, 0);

  Builder one;
  one.Hub("GaugeSolo", {.v4 = "1.0.2.3"});
  auto solo = one.Build(nullptr, "GaugeSolo", true);
  // Lets the zeros of the first map expire; otherwise the check below would read the cache and
  // never look at the solo map.
  now += mapStatsTTL;
  detail::setMainMapForTesting(solo);
  EXPECT_EQ(getMapStats().lowestLatency, 0);
}

TEST_F(MapGaugesTest, RegistersTheFourGaugesOnce) {
  // Drops gauges that other tests may have registered, so the list below holds only those of this
  // test.
  foundation::metrics::detail::ResetForTesting();
  ASSERT_FALSE(registerMetrics());
  // The second call reports success without adding anything; a repeated registration would show up
  // as extra entries in got.
  ASSERT_FALSE(registerMetrics());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& g : foundation::metrics::Registered()) {
    got.emplace_back(g->ID(), g->Opts().Name);
    EXPECT_TRUE(g->GetLabels().empty());
    EXPECT_EQ(g->Opts().Permission, foundation::metrics::PermitUser);
  }
  // The registry lists metrics by ID.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"wyr/map/main/capacity/all/highest/bytes", "WYR Map Highest Capacity"},
                     {"wyr/map/main/capacity/fas/highest/bytes", "WYR Map Highest Capacity"},
                     {"wyr/map/main/latency/all/lowest/seconds", "WYR Map Lowest Latency"},
                     {"wyr/map/main/latency/fas/lowest/seconds", "WYR Map Lowest Latency"},
                 }));
  // Leaves an empty registry behind, matching the registration flag that TearDown clears.
  foundation::metrics::detail::ResetForTesting();
}

}  // namespace
}  // namespace privnet::navigator
