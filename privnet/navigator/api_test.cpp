// The map API: registry, tables, graph and the endpoints over a real server
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "foundation/api/auth.hpp"
#include "foundation/api/testutil_test.hpp"
#include "privnet/navigator/api.hpp"
#include "privnet/navigator/module.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using namespace std::chrono_literals;
using testmap::Builder;
using testmap::MustPin;
namespace at = foundation::api::testing;

// 2026-03-01 15:00:00 UTC.
hub::Clock::time_point fixedNow() {
  // Durations such as "since 1h0m0s" in the expected texts are counted back from this instant, so
  // moving it also changes the printed stopping date. Building the time point from a duration
  // since the Unix epoch works because hub::Clock counts from that epoch too.
  return hub::Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch() +
                                15h);
}

// A connection that is not being given up and that drops the change callback, so a pin holding it
// gets no later notification during a test.
class StubTerminal : public ActiveTerminal {
 public:
  bool Abandoning() const override { return false; }
  void SetChangeNotifyFuncOnce(std::function<void()>) override {}
};

// Returns the hub IDs exactly as given, in path order. graphEdgeColor is tested through the last
// two of them, so the order in the constructor argument matters.
class StubRoute : public RouteInfo {
 public:
  explicit StubRoute(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::vector<std::string> HubIDs() const override { return ids_; }

 private:
  std::vector<std::string> ids_;
};

// Sets the four figures the tables print. The assertion leaves only this helper when a pin has no
// measurements, so the calling test runs on with the failure recorded.
void Measure(const PinPtr& p, std::chrono::nanoseconds latency, int64_t capacity, float cost,
             float proximity) {
  ASSERT_NE(p->measurements, nullptr);
  p->measurements->SetLatency(latency);
  p->measurements->SetCapacity(capacity);
  p->measurements->SetCalculatedCost(cost);
  p->measurements->SetGeoProximity(proximity);
}

// Runs its tests with the hub clock held at fixedNow(). TearDown undoes both process-wide
// settings, the crane source and the clock, so that neither a crane nor the frozen time carries
// over into the next test.
class MapAPITest : public ::testing::Test {
 protected:
  void SetUp() override { hub::SetNowForTesting(fixedNow); }
  void TearDown() override {
    SetAssignedCranesSource(nullptr);
    hub::SetNowForTesting(nullptr);
  }
};

// A crane this side launched an hour ago that moved 2 GB, stopping at a
// known time with stopping requested by both sides.
CraneUsage busyCrane() {
  CraneUsage c;
  // In and out together are 2,000,000,000 bytes in 3600 seconds, which is 16,000,000,000 bits /
  // 3600 = 4.44 Mbit/s. Half of it went out, hence "2.00GB 4.44Mbit/s 50.00%out since 1h0m0s".
  c.lifetimeBytesIn = 1000000000;
  c.lifetimeBytesOut = 1000000000;
  c.lifetimeStarted = fixedNow() - 1h;
  // The period has its own start, so its rate is independent of the lifetime one: 400,000,000
  // bytes in 600 seconds are 5.33 Mbit/s, and 100 of 400 MB out gives 25.00%.
  c.periodStarted = fixedNow() - 10min;
  c.periodBytesIn = 300000000;
  c.periodBytesOut = 100000000;
  c.protocol = "tcp";
  c.mine = true;
  c.markedStopping = true;
  c.stoppingRequested = true;
  c.stoppingRequestedByPeer = true;
  // The odd seconds show that the table cuts the time down to the minute: 14:05:42 is printed as
  // 14:05:00, where rounding to the nearest minute would give 14:06:00.
  c.markedStoppingAt = fixedNow() - 54min - 18s;  // 14:05:42
  return c;
}

// The measuring map of the table tests: home, three neighbours, one with a
// crane; the IDs are this test's own (measurements are shared per hub ID).
MapPtr tableMap() {
  auto locs = std::make_shared<testmap::StubLocations>();
  // Only the two addresses entered below get a location. TblC stays without one, which gives the
  // tables a row with an empty country cell.
  locs->locateAll = false;
  locs->byIP["1.0.3.2"] = testmap::Loc("CH", 47, 8, 100);
  locs->byIP["1.0.3.3"] = testmap::Loc("DE", 52, 13, 200);
  Builder b;
  b.Hub("TblHome", {.v4 = "1.0.3.1"});
  // The name has a two-byte letter, so the column widths in the expected tables come out right
  // only if characters are counted and not bytes.
  b.Hub("TblA", {.v4 = "1.0.3.2"})->Info->Name = "Zürich Hub";
  b.Hub("TblB", {.v4 = "1.0.3.3"})->Info->Name = "Berlin";
  b.Hub("TblC", {.v4 = "1.0.3.4"})->Info->Name = "C";
  for (auto id : {"TblA", "TblB", "TblC"}) b.Link("TblHome", id);
  auto m = b.Build(locs, "TblHome", true);
  // The latencies cover three printed units (80µs, 25.303ms, 1.5s). The costs 10, 20.5 and 300
  // rise from TblA to TblC, which fixes the row order of the measurements table and the first
  // entry of the measurements endpoint.
  Measure(MustPin(m, "TblA"), 80us, 100000000, 10, 90);
  Measure(MustPin(m, "TblB"), 25303us, 50000000, 20.5, 45.25);
  Measure(MustPin(m, "TblC"), 1500ms, 1000000, 300, 0);
  return m;
}

TEST_F(MapAPITest, MeasurementsTableGolden) {
  auto m = tableMap();
  // Only TblB has a crane, so the rows of the other two hubs must end after the hub ID. The home
  // hub gets no row in the expected table.
  SetAssignedCranesSource([] { return std::map<std::string, CraneUsage>{{"TblB", busyCrane()}}; });
  // Widths hold per block of consecutive lines sharing a column: the rows
  // without a crane end the header's block after "Geo Prox.".
  const std::string want =
      "Hub Name     Country   Region   Latency    Capacity       Cost      Geo Prox.   Hub ID   Lifetime Usage   Period Usage   Prot    Status\n"
      "Zürich Hub   CH        -        80µs       100.00Mbit/s   10.00c    90.00%      TblA\n"
      "Berlin       DE        -        25.303ms   50.00Mbit/s    20.50c    45.25%      TblB    2.00GB 4.44Mbit/s 50.00%out since 1h0m0s   0.40GB 5.33Mbit/s 25.00%out since 10m0s   tcp     mine - stopping <r!r> since 2026-03-01 14:05:00 +0000 UTC\n"
      "C                      -        1.5s       1.00Mbit/s     300.00c   0.00%       TblC\n";
  EXPECT_EQ(measurementsTable(m), want);
}

// Suggests TblB, TblA and then TblB again as a duplicate. That order is neither by cost nor by ID,
// so a table that sorted the suggestions would fail the comparison.
OptimizationView viewOf(const MapPtr& m, std::vector<std::string> approach) {
  OptimizationView v;
  v.Purpose = "target-structure";
  v.Approach = std::move(approach);
  v.MaxConnect = 3;
  v.StopOthers = true;
  for (auto [id, reason, dup] : {std::tuple{"TblB", "best", false}, std::tuple{"TblA", "region", false},
                                 std::tuple{"TblB", "again", true}}) {
    // The hub and the pin come from the same lookup, because a suggestion carries both: the JSON
    // shows the hub, while the table also prints figures measured for the pin.
    auto p = MustPin(m, id);
    v.SuggestedConnections.push_back({p->Hub, p, reason, dup});
  }
  return v;
}

TEST_F(MapAPITest, OptimizationTableGolden) {
  auto m = tableMap();
  SetAssignedCranesSource([] { return std::map<std::string, CraneUsage>{{"TblB", busyCrane()}}; });
  // The two Berlin rows differ in spacing on purpose. The first shares the header's block, so its
  // usage columns are padded to match the header. The Zürich row has no usage cells and ends that
  // block, so the last row is laid out alone and its "TblB" takes the minimum width of 8 in place
  // of 9.
  const std::string want =
      "Optimization:\n"
      "Purpose: target-structure\n"
      "Approach:\n"
      "  - first\n"
      "  - second\n"
      "MaxConnect: 3\n"
      "StopOthers: true\n"
      "\n"
      "Suggested Connections:\n"
      "Hub Name     Reason   Duplicate   Country   Region   Latency    Capacity       Cost     Geo Prox.   Hub ID   Lifetime Usage                             Period Usage                              Prot    Status\n"
      "Berlin       best                 DE        -        25.303ms   50.00Mbit/s    20.50c   45.25%      TblB     2.00GB 4.44Mbit/s 50.00%out since 1h0m0s   0.40GB 5.33Mbit/s 25.00%out since 10m0s   tcp     mine - stopping <r!r> since 2026-03-01 14:05:00 +0000 UTC\n"
      "Zürich Hub   region               CH        -        80µs       100.00Mbit/s   10.00c   90.00%      TblA\n"
      "Berlin       again    yes         DE        -        25.303ms   50.00Mbit/s    20.50c   45.25%      TblB    2.00GB 4.44Mbit/s 50.00%out since 1h0m0s   0.40GB 5.33Mbit/s 25.00%out since 10m0s   tcp     mine - stopping <r!r> since 2026-03-01 14:05:00 +0000 UTC\n";
  EXPECT_EQ(optimizationTable(m, viewOf(m, {"first", "second"})), want);
  // The approach has three layouts: several entries become an indented list, a single one stays on
  // the heading's line, and with none the line is dropped altogether.
  std::string one = optimizationTable(m, viewOf(m, {"only"}));
  EXPECT_NE(one.find("Purpose: target-structure\nApproach: only\nMaxConnect: 3\n"), std::string::npos);
  std::string none = optimizationTable(m, viewOf(m, {}));
  EXPECT_NE(none.find("Purpose: target-structure\nMaxConnect: 3\n"), std::string::npos);

  // A default view has empty lists, which must come out as null and not as [].
  OptimizationView wait;
  wait.Purpose = "wait";
  auto j = optimizationJSON(wait);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j,
            R"({"Purpose":"wait","Approach":null,"SuggestedConnections":null,"MaxConnect":0,"StopOthers":false})");
  j = optimizationJSON(viewOf(m, {"first"}));
  ASSERT_TRUE(j.has_value());
  // The closing brace is part of the search text, so Duplicate has to be the last field of a
  // suggestion. The next check pins Hub as the first one, with the hub's ID leading it.
  EXPECT_NE(j->find(R"("Reason":"again","Duplicate":true})"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"({"Hub":{"ID":"TblB")"), std::string::npos) << *j;
}

TEST_F(MapAPITest, UsageColumns) {
  struct Case {
    const char* name;
    CraneUsage c;
    std::string want;
  };
  // Both periods start at the current instant and no bytes have moved, so the rate and the
  // outgoing share would each be zero divided by zero without special handling.
  CraneUsage fresh;
  fresh.lifetimeStarted = fixedNow();
  fresh.periodStarted = fixedNow();
  fresh.protocol = "tcp";
  CraneUsage peerOnly = fresh;
  // A request by the peer alone gives "r>". The "mine - " prefix is missing because the other side
  // launched the ship.
  peerOnly.stoppingRequestedByPeer = true;
  CraneUsage markedNoTime = fresh;
  markedNoTime.mine = true;
  // Being marked adds the "!", and with a zero marking time the " since ..." part is left out.
  // With both requests and a known time, busyCrane() yields the full form "<r!r> since ...".
  markedNoTime.markedStopping = true;
  const Case cases[] = {
      // Nothing moved yet: fixed figures, never "nan".
      {"fresh", fresh,
       "\t0.00GB 0.00Mbit/s 0.00%out since 0s\t0.00GB 0.00Mbit/s 0.00%out since 0s\ttcp\t"},
      {"peer requested", peerOnly,
       "\t0.00GB 0.00Mbit/s 0.00%out since 0s\t0.00GB 0.00Mbit/s 0.00%out since 0s\ttcp\tstopping r>"},
      {"marked without time", markedNoTime,
       "\t0.00GB 0.00Mbit/s 0.00%out since 0s\t0.00GB 0.00Mbit/s 0.00%out since 0s\ttcp\tmine - stopping !"},
  };
  for (const auto& c : cases) {
    // The text is appended to a row that already has cells, which is why each expected string
    // starts with a tab.
    std::string row;
    addUsageStatsToTable(c.c, row);
    EXPECT_EQ(row, c.want) << c.name;
  }
}

TEST_F(MapAPITest, NodeLabelsColoursAndTooltips) {
  Builder b;
  // The space in the name becomes a line break in the label, and the ID is shortened to its last
  // eight characters in two groups: "LblPinA1234567" ends in A1234567, shown as A123-4567.
  b.Hub("LblPinA1234567", {.v4 = "1.0.4.1", .load = 85})->Info->Name = "Two Words";
  auto m = b.Build();
  std::shared_lock l(m->Mutex());
  auto pin = MustPin(m, "LblPinA1234567");
  struct Case {
    PinState state;
    const char* comment;  // empty: none
    const char* fill;     // at load 10
  };
  // The rows follow the order of precedence: home wins over failing, and a pin that is reachable
  // but not active is "not regarded". An active pin is mentioned as trusted if it is, and
  // otherwise gets no remark.
  const Case cases[] = {
      {StateNone, "dead", "transparent"},
      {StateIsHomeHub | StateReachable | StateActive, "Home", "steelblue2"},
      {StateFailing | StateReachable | StateActive, "disregarded", "tomato2"},
      {StateReachable, "not regarded", "tan2"},
      {StateReachable | StateActive | StateTrusted, "trusted", "seagreen2"},
      {StateReachable | StateActive, "", "seashell2"},
  };
  auto saved = pin->State;
  for (const auto& c : cases) {
    pin->State = c.state;
    std::string want = "\"Two\nWords\nA123-4567";
    if (*c.comment) want += std::string("\n(") + c.comment + ")";
    want += "\nHIGH LOAD: 85\"";
    EXPECT_EQ(graphNodeLabel(*pin), want) << c.comment;
    // At load 85 the load colour hides the colours of the other states, home and failing included.
    // Only a pin without any state keeps its own, transparent.
    EXPECT_EQ(graphNodeColor(*pin), c.state == StateNone ? "transparent" : "orange2");
  }
  // Fill colours below the load thresholds.
  auto st = std::make_shared<hub::Status>(*pin->Hub->Status);
  // The load is changed in a copy that then replaces the hub's status, so the status object the
  // hub held before keeps its value.
  st->Load = 10;
  pin->Hub->Status = st;
  for (const auto& c : cases) {
    pin->State = c.state;
    EXPECT_EQ(graphNodeColor(*pin), c.fill) << c.comment;
  }
  st = std::make_shared<hub::Status>(*st);
  st->Load = 95;
  pin->Hub->Status = st;
  pin->State = StateReachable | StateActive;
  // Load has two levels: 85 gave orange2 above, 95 gives red2.
  EXPECT_EQ(graphNodeColor(*pin), "red2");
  // The tooltip below prints the state, so the pin gets back the one the builder gave it. The load
  // stays at 95 and is expected as such.
  pin->State = saved;

  EXPECT_EQ(graphNodeTooltip(*pin),
            fmt::format("\"ID: LblPinA1234567\nStates: {}\nVersion: 1.0.0\nIPv4: 1.0.4.1 ( AS0 )\n"
                        "IPv6: \nLoad: 95\nCost: {:.2f}\"",
                        String(pin->State), pin->Cost));
}

TEST_F(MapAPITest, NamesAreEscapedForDOTAndThePage) {
  Builder b;
  b.Hub("EscAAAAAAAAA", {.v4 = "1.0.5.1"})->Info->Name = R"(a"b\c)";
  // This name holds what could break the page: a closing script tag, a backtick that would end the
  // template literal, and "${", which would start an expression in it.
  b.Hub("EscBBBBBBBBB", {.v4 = "1.0.5.2"})->Info->Name = "</script>`${x}";
  b.Link("EscAAAAAAAAA", "EscBBBBBBBBB");
  auto m = b.Build(nullptr, "EscAAAAAAAAA");
  std::string dotText = mapGraphDOT(m);
  // In a quoted DOT string a quote and a backslash each need a backslash in front, so a"b\c turns
  // into a\"b\\c.
  EXPECT_NE(dotText.find(R"(a\"b\\c)"), std::string::npos) << dotText;

  std::string page = graphHTMLPage(dotText);
  size_t open = page.find("renderDot(`");
  size_t close = page.rfind("`);");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // The opening text "renderDot(`" is 11 characters long, so the substring starts just after the
  // backtick and stops before the closing one.
  std::string literal = page.substr(open + 11, close - open - 11);
  // Nothing ends the literal, starts an expression or closes the script.
  for (size_t i = 0; i < literal.size(); ++i) {
    // A backslash and the character after it form one escape, so both are skipped and only
    // unescaped characters reach the two checks below.
    if (literal[i] == '\\') {
      ++i;
      continue;
    }
    EXPECT_NE(literal[i], '`') << i;
    EXPECT_FALSE(literal[i] == '$' && i + 1 < literal.size() && literal[i + 1] == '{') << i;
  }
  EXPECT_EQ(literal.find('<'), std::string::npos);
  size_t scripts = 0;
  for (size_t p = page.find("</script>"); p != std::string::npos; p = page.find("</script>", p + 1)) {
    scripts++;
  }
  // The four tags belong to the page itself. A fifth would mean that the one in the hub name got
  // through.
  EXPECT_EQ(scripts, 4u);
  // Undoing the escapes gives the DOT text back.
  std::string back;
  for (size_t i = 0; i < literal.size(); ++i) {
    // This test has to come before the general backslash case, which would take the "u" for the
    // escaped character. Five is added here and one by the loop, together the six characters of
    // the escape.
    if (literal.compare(i, 6, "\\u003c") == 0) {
      back += '<';
      i += 5;
    } else if (literal[i] == '\\') {
      back += literal[++i];
    } else {
      back += literal[i];
    }
  }
  EXPECT_EQ(back, dotText);
}

TEST_F(MapAPITest, EdgeColours) {
  Builder b;
  b.Hub("EdgA", {.v4 = "1.0.6.1"});
  b.Hub("EdgB", {.v4 = "1.0.6.2"});
  b.Link("EdgA", "EdgB");
  auto m = b.Build();
  auto a = MustPin(m, "EdgA");
  auto bp = MustPin(m, "EdgB");
  struct Case {
    int64_t capacity;
    std::chrono::nanoseconds latency;
    const char* want;
  };
  // A capacity or latency of zero counts as unknown and gives orange2. Below 10 Mbit/s or above
  // 100 ms the edge is red2. Both limits themselves still pass: exactly 10,000,000 and 100 ms give
  // black.
  const Case cases[] = {
      {0, 10ms, "orange2"},          {100000000, 0ms, "orange2"},
      {9999999, 10ms, "red2"},       {100000000, 101ms, "red2"},
      {10000000, 100ms, "black"},
  };
  for (const auto& c : cases) {
    Lane l{bp.get(), c.capacity, c.latency, 1, false};
    EXPECT_EQ(graphEdgeColor(*a, *bp, l), c.want) << c.capacity << " " << c.latency.count();
  }
  // By its figures alone this lane is black, so a blue result below can come only from the active
  // route.
  Lane good{bp.get(), 100000000, 10ms, 1, false};
  // The last lane of an active route, seen from either end.
  bp->SetActiveTerminal(std::make_shared<PinConnection>(PinConnection{
      std::make_shared<StubTerminal>(), std::make_shared<StubRoute>(std::vector<std::string>{"X", "EdgA", "EdgB"})}));
  EXPECT_EQ(graphEdgeColor(*a, *bp, good), "steelblue2");
  EXPECT_EQ(graphEdgeColor(*bp, *a, good), "steelblue2");
  // A route of a single hub has no lane before its end, so it colours nothing and must not be read
  // past its start.
  bp->SetActiveTerminal(std::make_shared<PinConnection>(PinConnection{
      std::make_shared<StubTerminal>(), std::make_shared<StubRoute>(std::vector<std::string>{"EdgB"})}));
  EXPECT_EQ(graphEdgeColor(*a, *bp, good), "black");
  EXPECT_EQ(graphEdgeTooltip(*a, *bp, good),
            "\"name-EdgA <> name-EdgB\nLatency: 10ms\nCapacity: 100.00 Mbit/s\nCost: 1.00\"");
}

TEST_F(MapAPITest, GraphIsDeterministicAndSkipsDeadPins) {
  auto build = [] {
    Builder b;
    b.Hub("GrA", {.v4 = "1.0.7.1"});
    b.Hub("GrB", {.v4 = "1.0.7.2"});
    b.Hub("GrC", {.v4 = "1.0.7.3"});
    b.Link("GrA", "GrB", 20, 25000000);
    b.Link("GrB", "GrC");
    return b.Build(nullptr, "GrA");
  };
  auto m = build();
  std::string g = mapGraphDOT(m);
  // The second map is built from scratch, so the text may not depend on addresses in memory or on
  // the iteration order of an unordered container.
  EXPECT_EQ(g, mapGraphDOT(build()));
  EXPECT_EQ(g.find("graph {\n\t\"center\"=\"true\";\n\t\"overlap\"=\"scale\";\n\t\"ratio\"=\"fill\";\n"), 0u) << g;
  // One edge per lane pair, drawn from the later pin.
  EXPECT_NE(g.find("\t\"GrA\" -- \"GrB\" [ \"color\"=\"black\", \"len\"=\"4.000000\", "
                   "\"penwidth\"=\"10.000000\", \"tooltip\"="),
            std::string::npos)
      << g;
  EXPECT_NE(g.find("\t\"GrB\" -- \"GrC\" ["), std::string::npos) << g;
  EXPECT_EQ(g.find("\"GrB\" -- \"GrA\""), std::string::npos);
  EXPECT_NE(g.find("\t\"GrA\" [ \"color\"=\"transparent\", \"fillcolor\"=\"steelblue2\", "
                   "\"fontsize\"=\"20\", \"label\"="),
            std::string::npos)
      << g;

  // A dead pin draws no edge while its own lanes are walked; a later pin
  // with a state still draws the edge to it.
  {
    // The lock covers only the change of state and is released at the end of the block, because
    // mapGraphDOT is called without the map lock.
    std::unique_lock l(m->Mutex());
    MustPin(m, "GrB")->State = StateNone;
  }
  g = mapGraphDOT(m);
  // GrA -- GrB is drawn while walking GrB, now dead, so it disappears. GrB -- GrC is drawn while
  // walking GrC, which still has a state, so it stays.
  EXPECT_EQ(g.find("\"GrA\" -- \"GrB\""), std::string::npos) << g;
  EXPECT_NE(g.find("\"GrB\" -- \"GrC\""), std::string::npos) << g;
  // The dead pin itself remains in the graph as a labelled node; only edges are left out.
  EXPECT_NE(g.find("(dead)"), std::string::npos);

  auto empty = Map::New("void", false);
  EXPECT_EQ(mapGraphDOT(empty),
            "graph {\n\t\"center\"=\"true\";\n\t\"overlap\"=\"scale\";\n\t\"ratio\"=\"fill\";\n}\n");
}

TEST(MapRegistry, AddGetRemove) {
  auto a = Map::New("RegA", false);
  auto a2 = Map::New("RegA", false);
  // Creating a map does not register it. Both maps share a name so that the steps below can tell
  // removal by name from removal by identity.
  EXPECT_FALSE(getMapForAPI("RegA").second);
  addMapToAPI(a);
  EXPECT_EQ(getMapForAPI("RegA").first, a);
  addMapToAPI(a2);  // replaces
  EXPECT_EQ(getMapForAPI("RegA").first, a2);
  a->Close();  // not the registered one: stays
  EXPECT_EQ(getMapForAPI("RegA").first, a2);
  // Closing the registered map takes its entry out, so the API does not go on showing a closed
  // map.
  a2->Close();
  EXPECT_FALSE(getMapForAPI("RegA").second);
  // Registering does not look at whether the map was closed. Removal by name then drops whichever
  // map is entered under it.
  addMapToAPI(a);
  removeMapFromAPI("RegA");
  EXPECT_FALSE(getMapForAPI("RegA").second);
}

// The endpoints over a real server.
class MapEndpointsTest : public MapAPITest {
 protected:
  // The settings go in before UpdateAPIKeys, which loads the keys from them, and the server starts
  // last, so the first request already finds endpoints, key and development mode in place.
  void SetUp() override {
    MapAPITest::SetUp();
    // SetUp runs once per test, but the endpoints can be registered only once per process. The
    // static keeps the result of that one call, so each later test still sees its error.
    static const Error registered = registerAPIEndpoints();
    ASSERT_FALSE(registered) << registered.Message();
    foundation::api::Settings s;
    s.devMode = [] { return false; };
    s.apiKeys = [] { return std::vector<std::string>{"userkey?read=user&write=user"}; };
    s.listenAddress = [] { return std::string("127.0.0.1:817"); };
    foundation::api::SetSettings(s);
    foundation::api::UpdateAPIKeys();
    // The flag is shared with the callback, which therefore keeps it alive on its own. It is
    // atomic since a test changes it while the server is running.
    dev = std::make_shared<std::atomic<bool>>(false);
    detail::setDevModeForTesting([d = dev] { return d->load(); });
    server = std::make_unique<at::TestServer>();
  }
  void TearDown() override {
    // The server goes first, so no request is being handled while the development mode, the
    // registry and the clock are put back.
    server.reset();
    detail::setDevModeForTesting(nullptr);
    removeMapFromAPI("main");
    MapAPITest::TearDown();
  }
  at::Reply Get(const std::string& path) {
    // The Host header repeats the configured listen address, although the connection itself goes
    // to the port the test server picked.
    return at::Do(server->Port(), "GET", "/api/v1/wyr/map/" + path,
                  {"Authorization: Bearer userkey", "Host: 127.0.0.1:817"});
  }
  std::shared_ptr<std::atomic<bool>> dev;
  std::unique_ptr<at::TestServer> server;
};

TEST(MapEndpoints, RegisteredAsDeclared) {
  ASSERT_FALSE(registerAPIEndpoints());
  ASSERT_FALSE(registerAPIEndpoints());  // once per process
  std::vector<std::string> paths;
  for (const auto& e : foundation::api::ExportEndpoints()) {
    // The export also holds endpoints of other modules. The paths are not sorted here, so the
    // comparison below relies on the export coming in path order.
    if (!e->Path.starts_with("wyr/map/")) continue;
    paths.push_back(e->Path + " " + e->Name + " " + e->MimeType);
    EXPECT_EQ(e->Read, foundation::api::PermitUser);
    EXPECT_EQ(e->Write, foundation::api::NotSupported);
  }
  // The route pattern itself limits a map name to 1 to 255 letters and digits, so a name outside
  // it finds no endpoint and reaches no handler.
  const std::string p = "wyr/map/{map:[A-Za-z0-9]{1,255}}/";
  EXPECT_EQ(paths, (std::vector<std::string>{
                       p + R"(graph{format:\.[a-z]{2,4}} Get WYR map graph text/plain)",
                       p + "measurements Get WYR map measurements application/json",
                       p + "measurements/table Get WYR map measurements as a table text/plain",
                       p + "optimization Get WYR map optimization application/json",
                       p + "optimization/table Get WYR map optimization as a table text/plain",
                       p + "pins Get WYR map pins application/json",
                   }));
}

TEST_F(MapEndpointsTest, EmptyMapAndErrors) {
  // The map has no pins, so the lists must be "[]" and the table only its header. TearDown removes
  // the entry "main".
  addMapToAPI(Map::New("main", false));
  struct Case {
    std::string path;
    long status;
    std::string body;  // prefix
    std::string type;  // empty: not checked
  };
  const std::string header =
      "Hub Name   Country   Region   Latency   Capacity   Cost    Geo Prox.   Hub ID   Lifetime "
      "Usage   Period Usage   Prot    Status\n";
  // The graph handler chooses its own status codes, while an error from the other handlers becomes
  // a 500 with its message. The "other" rows also fix the order of checks: an unknown map is
  // reported before an unsupported format and before a missing optimization runner. The last two
  // rows fail at the route pattern.
  const Case cases[] = {
      {"main/pins", 200, "[]", "application/json; charset=utf-8"},
      {"main/measurements", 200, "[]", "application/json; charset=utf-8"},
      {"main/measurements/table", 200, header, "text/plain; charset=utf-8"},
      {"main/graph.dot", 200,
       "graph {\n\t\"center\"=\"true\";\n\t\"overlap\"=\"scale\";\n\t\"ratio\"=\"fill\";\n}\n",
       "text/x-dot; charset=utf-8"},
      {"main/graph.svg", 400, "Unsupported format.\n", ""},
      {"main/graph.html", 412,
       "Graph html formatting (js rendering) is only available in dev mode.\n", ""},
      {"main/optimization", 500, "map optimization is not available", ""},
      {"main/optimization/table", 500, "map optimization is not available", ""},
      {"other/graph.dot", 404, "Map not found.\n", ""},
      {"other/graph.svg", 404, "Map not found.\n", ""},
      {"other/pins", 500, "map not found", ""},
      {"other/measurements", 500, "map not found", ""},
      {"other/measurements/table", 500, "map not found", ""},
      {"other/optimization", 500, "map not found", ""},
      {"other/optimization/table", 500, "map not found", ""},
      {"ma-in/pins", 404, "", ""},
      {std::string(256, 'a') + "/pins", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    // Only the beginning is compared, so an expected body may leave out a trailing newline, and an
    // empty one accepts any answer.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    }
  }
  auto g = Get("main/graph.dot");
  EXPECT_EQ(g.Header("Content-Length"), std::to_string(g.body.size()));

  // The same request that was refused with 412 above now succeeds, so the mode is looked up per
  // request and not fixed at registration.
  dev->store(true);
  auto page = Get("main/graph.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("renderDot(`graph {"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("/assets/vendor/js/d3-graphviz-4.1.0/d3-graphviz.min.js"), std::string::npos);
}

TEST_F(MapEndpointsTest, PinsAndMeasurements) {
  auto m = tableMap();
  // The builder's map is named "test", which TearDown does not remove, so the last line of this
  // test has to.
  addMapToAPI(m);
  auto pins = at::Do(server->Port(), "GET", "/api/v1/wyr/map/test/pins",
                     {"Authorization: Bearer userkey", "Host: 127.0.0.1:817"});
  EXPECT_EQ(pins.status, 200);
  size_t a = pins.body.find("\"ID\":\"TblA\""), bb = pins.body.find("\"ID\":\"TblB\""),
         h = pins.body.find("\"ID\":\"TblHome\"");
  EXPECT_TRUE(a != std::string::npos && bb != std::string::npos && h != std::string::npos)
      << pins.body;
  EXPECT_TRUE(a < bb && bb < h) << pins.body;  // hub ID order
  auto ms = at::Do(server->Port(), "GET", "/api/v1/wyr/map/test/measurements",
                   {"Authorization: Bearer userkey", "Host: 127.0.0.1:817"});
  EXPECT_EQ(ms.status, 200);
  // Position 2 is right after "[{", so this is the first entry. Its 80000 are TblA's 80 µs in
  // nanoseconds, and TblA has the lowest cost, 10.
  EXPECT_EQ(ms.body.find("\"Latency\":80000"), 2u) << ms.body;  // lowest cost first
  // The optimization endpoints show what the run gives, or its error.
  int runs = 0;
  // The runner holds runs and m by reference, so it must be uninstalled before this test returns.
  // Leaving it in place would also break the "not available" cases of EmptyMapAndErrors.
  SetOptimizationRunner([&](Map& mm) -> Result<OptimizationView> {
    runs++;
    if (mm.Name != "test") return foundation::errors::Unexpected(foundation::errors::New("map is empty"));
    return viewOf(m, {"first"});
  });
  auto opt = at::Do(server->Port(), "GET", "/api/v1/wyr/map/test/optimization",
                    {"Authorization: Bearer userkey", "Host: 127.0.0.1:817"});
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.body.find(R"({"Purpose":"target-structure","Approach":["first"],)"), 0u) << opt.body;
  auto optTable = at::Do(server->Port(), "GET", "/api/v1/wyr/map/test/optimization/table",
                         {"Authorization: Bearer userkey", "Host: 127.0.0.1:817"});
  EXPECT_EQ(optTable.status, 200);
  EXPECT_EQ(optTable.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(optTable.body, optimizationTable(m, viewOf(m, {"first"})));
  addMapToAPI(Map::New("main", false));
  auto failed = Get("main/optimization/table");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "map is empty\n");
  // Two successful requests and the failed one make three runs, so the JSON and the table endpoint
  // each run the optimization anew and share no stored result.
  EXPECT_EQ(runs, 3);
  SetOptimizationRunner(nullptr);

  auto table = at::Do(server->Port(), "GET", "/api/v1/wyr/map/test/measurements/table",
                      {"Authorization: Bearer userkey", "Host: 127.0.0.1:817"});
  EXPECT_EQ(table.status, 200);
  // No crane source is installed here and the clock stands still, so a second rendering of the
  // table gives the same text as the one served.
  EXPECT_EQ(table.body, measurementsTable(m));
  removeMapFromAPI("test");
}

}  // namespace
}  // namespace privnet::navigator
