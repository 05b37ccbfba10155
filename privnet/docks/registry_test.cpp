// The crane registry, publishing, the update hook, the statistics cache
// and the metrics on "/metrics".
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/metrics/api.hpp"
#include "foundation/metrics/metrics.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/docks/metrics.hpp"
#include "privnet/docks/module.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/docks/testutil_test.hpp"

namespace privnet::docks {
namespace {

// A ship over nothing, with a remote address.
class NullShip final : public ships::ShipBase {
 public:
  // Reads report end of stream and writes report a closed connection, so nothing checked here
  // depends on bytes moving over the ship.
  class NoConn final : public ships::Conn {
   public:
    foundation::Result<size_t> Read(std::span<uint8_t>) override {
      return foundation::errors::Unexpected(ships::ErrEOF());
    }
    foundation::Result<size_t> Write(std::span<const uint8_t>, std::chrono::steady_clock::time_point) override {
      return foundation::errors::Unexpected(ships::ErrClosed());
    }
    void Close() override {}
    ships::NetAddr LocalAddr() const override { return {}; }
    ships::NetAddr RemoteAddr() const override {
      return ships::NetAddr::TCP(*ships::IP::Parse("10.1.2.3"), 717);
    }
  };
  explicit NullShip(bool mine = true) {
    conn_ = std::make_shared<NoConn>();
    mine_ = mine;
    secure_ = true;
  }
};

std::shared_ptr<hub::Hub> newHub(const std::string& id) {
  auto h = std::make_shared<hub::Hub>();
  h->ID = id;
  return h;
}

// Construction alone registers the crane, so getAllCranes lists it without any further call. A
// failure is recorded but does not end the test, and the result is then null: a caller that must
// go on with the crane needs its own ASSERT_TRUE.
std::shared_ptr<Crane> newCrane(std::shared_ptr<hub::Hub> h = nullptr) {
  auto c = Crane::NewCrane(foundation::concurrency::Context::Background(), std::make_shared<NullShip>(),
                           std::move(h), nullptr, {});
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// The registry, the hook, the statistics clock and the random source are shared by the whole
// process. Resetting them both before and after each test keeps one test's cranes and lambdas from
// reaching the next, even when a test ends early at a failed ASSERT.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    // Stop unregisters the crane, so the loop walks the copy that getAllCranes returns and not the
    // registry's own map. It must run before reset, which would forget cranes that are still
    // running.
    for (const auto& [id, c] : getAllCranes()) c->Stop(Error());
    reset();
  }
  static void reset() {
    testing::UseTestRandomSource();
    detail::setStatsClockForTesting(nullptr);
    detail::resetRegistryForTesting();
    SetCraneUpdateHook(nullptr);
  }
};

TEST_F(Registry, IDsAreSixHexCharacters) {
  std::set<std::string> ids;
  // The local handle dies in each round, yet all 200 cranes are still listed at the end, because
  // the registry holds its own shared_ptr. The IDs differ by rule and not by luck: a drawn ID that
  // is taken is drawn again.
  for (int i = 0; i < 200; ++i) {
    auto c = newCrane();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::regex_match(c->ID(), std::regex("^[0-9a-f]{6}$"))) << c->ID();
    ids.insert(c->ID());
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(getAllCranes().size(), 200u);
}

TEST_F(Registry, RandomSourceCollisionsAndFailures) {
  int calls = 0;
  // Three bytes make six hexadecimal digits, and leading zeros are kept: 0a bc ff becomes
  // "0abcff". Since each draw returns the same bytes, the second crane can only collide with the
  // first.
  detail::setRandomSourceForTesting([&](size_t n) -> foundation::Result<std::vector<uint8_t>> {
    calls++;
    EXPECT_EQ(n, 3u);
    return std::vector<uint8_t>{0x0a, 0xbc, 0xff};
  });
  auto first = newCrane();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID(), "0abcff");
  // Restarting the count leaves out the first crane's draw, so the check below sees the second
  // crane's attempts alone.
  calls = 0;
  auto second = Crane::NewCrane(foundation::concurrency::Context::Background(), std::make_shared<NullShip>(),
                                nullptr, nullptr, {});
  ASSERT_FALSE(second);
  // Registration gives up after 100 taken IDs instead of looping for ever.
  EXPECT_EQ(calls, 100);
  EXPECT_EQ(second.error().Message(), "failed to register crane: failed to find unique crane ID");
  // The refused crane leaves no entry behind; only the first one is listed.
  EXPECT_EQ(getAllCranes().size(), 1u);

  // An error from the source is a different failure from running out of attempts, and its own text
  // ends the message.
  detail::setRandomSourceForTesting([](size_t) -> foundation::Result<std::vector<uint8_t>> {
    return foundation::errors::Unexpected(foundation::errors::New("no entropy"));
  });
  auto third = Crane::NewCrane(foundation::concurrency::Context::Background(), std::make_shared<NullShip>(),
                               nullptr, nullptr, {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "failed to register crane: failed to generate crane ID: no entropy");
}

TEST_F(Registry, AssignAndUnregister) {
  auto h = newHub("hubA");
  auto a = newCrane(h);
  auto b = newCrane(h);
  AssignCrane("hubA", a);
  EXPECT_EQ(GetAssignedCrane("hubA"), a);
  EXPECT_EQ(GetAssignedCrane("hubB"), nullptr);
  // A newer crane replaces the assignment; stopping the older one leaves it.
  AssignCrane("hubA", b);
  a->Stop(Error());
  EXPECT_EQ(GetAssignedCrane("hubA"), b);
  EXPECT_EQ(getAllCranes().count(a->ID()), 0u);
  // This map is a copy, so the operator[] below, which would insert a null entry for a missing
  // key, cannot touch the registry. The size check before it shows that the single entry is the
  // expected one.
  auto all = GetAllAssignedCranes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["hubA"], b);
  // This time the stopped crane is the one assigned, so the assignment goes together with the
  // registration.
  b->Stop(Error());
  EXPECT_EQ(GetAssignedCrane("hubA"), nullptr);
  EXPECT_TRUE(getAllCranes().empty());
}

TEST_F(Registry, StopAllCranesAndTheHook) {
  std::vector<std::string> notified;
  SetCraneUpdateHook([&](const std::shared_ptr<Crane>& c) { notified.push_back(c->ID()); });
  auto a = newCrane();
  auto b = newCrane();
  // An Error tests true when it holds an error, so EXPECT_FALSE means success here and in the
  // other tests.
  EXPECT_FALSE(stopAllCranes());
  EXPECT_TRUE(a->Stopped());
  EXPECT_TRUE(b->Stopped());
  EXPECT_TRUE(getAllCranes().empty());
  // The IDs are random and the order of stopping is not under test, so both lists are sorted
  // before they are compared.
  std::sort(notified.begin(), notified.end());
  std::vector<std::string> want = {a->ID(), b->ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(notified, want);  // Stop notifies last, once
  // Stopping a stopped crane must not notify again: the count stays at two.
  a->Stop(Error());
  EXPECT_EQ(notified.size(), 2u);
}

// The registry of metrics is process-wide: register once for every test
// below, which read the counters' changes.
uint64_t counterValue(const char* id, foundation::metrics::Labels labels = {}) {
  // One ID can belong to several metrics, such as the three "wyr/cranes/bytes" counters, so the
  // labels must match exactly too. A match that is no counter is passed over. When nothing fits,
  // the test is marked failed and goes on with 0.
  for (const auto& m : foundation::metrics::Registered()) {
    if (m->ID() == id && m->GetLabels() == labels) {
      if (auto* c = dynamic_cast<foundation::metrics::Counter*>(m.get())) return c->Get();
    }
  }
  ADD_FAILURE() << "no counter " << id;
  return 0;
}

// Calling this again is harmless, since a repeated registerMetrics succeeds and adds nothing. Each
// test that reads counters can therefore call it itself and does not depend on which test ran
// first.
void ensureMetrics() { ASSERT_FALSE(registerMetrics()); }

TEST_F(Registry, PublishCountsOnceAndAssignsAgain) {
  ensureMetrics();
  auto noHub = newCrane();
  auto err = noHub->Publish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "wyr/docks: crane " + noHub->ID() + " to 10.1.2.3:717: cannot publish without defined connected hub");

  // The counter is never set back between the fixture's tests, so only the difference to this
  // starting value means anything.
  uint64_t before = counterValue("wyr/cranes/public/total");
  auto h = newHub("hubPublish");
  auto a = newCrane(h);
  auto b = newCrane(h);
  ASSERT_FALSE(a->Publish());
  EXPECT_TRUE(a->Public());
  EXPECT_EQ(GetAssignedCrane("hubPublish"), a);
  // The assignment moves to b while a stays public. Publishing a again takes the hub back, but a
  // became public only once, so the counter rises by one and not by two.
  AssignCrane("hubPublish", b);
  ASSERT_FALSE(a->Publish());
  EXPECT_EQ(GetAssignedCrane("hubPublish"), a);
  EXPECT_EQ(counterValue("wyr/cranes/public/total"), before + 1);
}

TEST_F(Registry, TrafficByClass) {
  ensureMetrics();
  auto bytes = [](const char* s) { return counterValue("wyr/cranes/bytes", {{"status", s}}); };
  uint64_t pub = bytes("public"), auth = bytes("authenticated"), priv = bytes("private");
  auto c = newCrane(newHub("hubTraffic"));
  // The class is the crane's state at the moment of submission, and earlier bytes are not moved
  // when the state changes. The amounts 10, 20, 40 and 80 double each time, so bytes filed under a
  // wrong class would show in the sums.
  c->submitCraneTrafficStats(10);
  c->MarkAuthenticated();
  c->submitCraneTrafficStats(20);
  ASSERT_FALSE(c->Publish());
  c->submitCraneTrafficStats(40);
  c->Stop(Error());
  c->submitCraneTrafficStats(80);  // a stopped crane adds nothing
  EXPECT_EQ(bytes("private"), priv + 10);
  EXPECT_EQ(bytes("authenticated"), auth + 20);
  EXPECT_EQ(bytes("public"), pub + 40);
}

TEST_F(Registry, StatsAreCachedAndClassified) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The lambda captures now by reference, so adding to the variable moves the clock that the
  // statistics see.
  detail::setStatsClockForTesting([&] { return now; });

  auto fast = newHub("hubFast");
  fast->GetMeasurements()->SetLatency(std::chrono::milliseconds(10));
  // Capacity is set at eight times the figure the gauge reports: 8000000 here becomes 1000000
  // below, and 800000 becomes 100000.
  fast->GetMeasurements()->SetCapacity(8000000);
  auto slow = newHub("hubSlow");
  slow->GetMeasurements()->SetLatency(std::chrono::milliseconds(30));
  slow->GetMeasurements()->SetCapacity(800000);
  auto unmeasured = newHub("hubUnmeasured");
  unmeasured->GetMeasurements()->SetLatency(std::chrono::milliseconds(5));  // no capacity

  // No lane samples: the lane gauges are 0.
  auto priv = newCrane();
  // This call fills the cache while only one crane exists. The cranes made below stay invisible
  // until the cached values expire.
  CraneStats s = getCraneStats();
  EXPECT_EQ(s.privateCranes, 1);
  EXPECT_EQ(s.laneLatencyAvg, 0);
  EXPECT_EQ(s.laneLatencyMin, 0);
  EXPECT_EQ(s.laneCapacityAvg, 0);
  EXPECT_EQ(s.laneCapacityMax, 0);

  auto auth = newCrane();
  auth->MarkAuthenticated();
  auto stopping = newCrane();
  stopping->MarkAuthenticated();
  // The crane is authenticated as well, but stopping takes precedence: it must count under
  // stopping alone.
  stopping->MarkStopping();
  auto stopped = newCrane();
  stopped->Stop(Error());
  std::vector<std::shared_ptr<Crane>> pubs = {newCrane(fast), newCrane(slow), newCrane(unmeasured), newCrane()};
  for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(pubs[i]->Publish());
  EXPECT_TRUE(pubs[3]->Publish());  // no hub: stays private
  // Frozen for 55 s.
  now += std::chrono::seconds(54);
  EXPECT_EQ(getCraneStats().privateCranes, 1);
  EXPECT_EQ(getCraneStats().publicCranes, 0);
  // 54 s and 1 s make 55 s. The cache is renewed when its age reaches the limit, not only once it
  // has passed it.
  now += std::chrono::seconds(1);
  s = getCraneStats();
  EXPECT_EQ(s.publicCranes, 3);
  EXPECT_EQ(s.authenticated, 1);
  // These two are priv and pubs[3], whose Publish failed for lack of a hub.
  EXPECT_EQ(s.privateCranes, 2);
  EXPECT_EQ(s.stopping, 1);  // and nothing else
  // Only the fast and the slow hub count: (10 ms + 30 ms) / 2 = 0.02 s and (1000000 + 100000) / 2
  // = 550000. The hub without a capacity is left out altogether, otherwise its 5 ms would be the
  // minimum.
  EXPECT_DOUBLE_EQ(s.laneLatencyAvg, 0.02);
  EXPECT_DOUBLE_EQ(s.laneLatencyMin, 0.01);
  EXPECT_DOUBLE_EQ(s.laneCapacityAvg, 550000);
  EXPECT_DOUBLE_EQ(s.laneCapacityMax, 1000000);

  // A stopped crane leaves every gauge once the cache expires.
  pubs[0]->Stop(Error());
  EXPECT_EQ(getCraneStats().publicCranes, 3);
  // The fast hub's crane is gone after the renewal. Of the two public cranes left only the slow
  // one is measured, so the minimum rises to 0.03.
  now += craneStatsTTL;
  s = getCraneStats();
  EXPECT_EQ(s.publicCranes, 2);
  EXPECT_DOUBLE_EQ(s.laneLatencyMin, 0.03);
}

struct Answer {
  int code;
  std::string body;
};

// Passes the request straight to the API's handler and records the answer, with no socket
// involved. Target and Path are both set from the argument, so it should hold a plain path without
// a query. An empty auth sends no Authorization header at all.
Answer get(const std::string& target, const std::string& auth) {
  foundation::api::HTTPRequest r;
  r.Method = "GET";
  r.Target = target;
  r.Path = target;
  r.Host = "127.0.0.1:817";
  r.RemoteAddr = "127.0.0.1:40000";
  if (!auth.empty()) r.Header.Set("Authorization", auth);
  foundation::api::ResponseRecorder w;
  foundation::api::ServeMain(w, r);
  return {w.Code, w.Body};
}

TEST(DocksMetrics, ReadThroughTheAPI) {
  testing::UseTestRandomSource();
  foundation::metrics::detail::ResetForTesting();
  // Earlier tests may have registered the metrics already. Since registerMetrics takes effect only
  // once, its own state is reset along with the metrics registry, so that the 18 metrics are
  // registered anew and their counters start at 0.
  detail::resetMetricsForTesting();
  detail::resetRegistryForTesting();
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  detail::setStatsClockForTesting([&] { return now; });
  foundation::api::Settings s;
  s.devMode = [] { return false; };
  s.apiKeys = [] { return std::vector<std::string>{"userkey?read=user&write=user"}; };
  s.listenAddress = [] { return std::string("127.0.0.1:817"); };
  foundation::api::SetSettings(s);
  // The keys come from the settings, so this has to follow SetSettings.
  foundation::api::UpdateAPIKeys();
  ASSERT_FALSE(foundation::metrics::detail::registerAPI(nullptr));

  ASSERT_FALSE(registerMetrics());
  ASSERT_FALSE(registerMetrics());  // once only
  auto all = foundation::metrics::Registered();
  EXPECT_EQ(all.size(), 18u);
  std::map<std::string, std::string> names;
  for (const auto& m : all) {
    std::string key = m->ID();
    // The labels are part of the key because the four "active" gauges share one ID and the three
    // "bytes" counters another; by ID alone they would overwrite each other in the map.
    for (const auto& [k, v] : m->GetLabels()) key += " " + k + "=" + v;
    names[key] = m->Opts().Name;
    EXPECT_EQ(m->Opts().Permission, foundation::metrics::PermitUser) << key;
  }
  std::map<std::string, std::string> want = {
      {"wyr/cranes/total", "WYR New Cranes"},
      {"wyr/cranes/public/total", "WYR New Public Cranes"},
      {"wyr/cranes/authenticated/total", "WYR New Authenticated Cranes"},
      {"wyr/cranes/active status=public", "WYR Active Public Cranes"},
      {"wyr/cranes/active status=authenticated", "WYR Active Authenticated Cranes"},
      {"wyr/cranes/active status=private", "WYR Active Private Cranes"},
      {"wyr/cranes/active status=stopping", "WYR Active Stopping Cranes"},
      {"wyr/cranes/bytes status=public", "WYR Public Crane Traffic"},
      {"wyr/cranes/bytes status=authenticated", "WYR Authenticated Crane Traffic"},
      {"wyr/cranes/bytes status=private", "WYR Private Crane Traffic"},
      {"wyr/lanes/latency/avg/seconds", "WYR Avg Lane Latency"},
      {"wyr/lanes/latency/min/seconds", "WYR Min Lane Latency"},
      {"wyr/lanes/capacity/avg/bytes", "WYR Avg Lane Capacity"},
      {"wyr/lanes/capacity/max/bytes", "WYR Max Lane Capacity"},
      {"wyr/op/expand/total", "WYR Total Expand Operations"},
      {"wyr/op/expand/active", "WYR Active Expand Operations"},
      {"wyr/op/expand/histogram/duration/seconds", "WYR Expand Operation Duration Histogram"},
      {"wyr/op/expand/histogram/traffic/bytes", "WYR Expand Operation Relayed Data Histogram"},
  };
  EXPECT_EQ(names, want);

  // The total below is 1 although two cranes are created afterwards: constructing a crane does not
  // count it as new.
  countNewCrane();
  countAuthenticatedCrane();
  countExpandOpStarted();
  countExpandOpStarted();
  // Two operations started and one ended, which gives a total of 2, 1 active, one duration sample
  // and a traffic sum of 1000.
  countExpandOpEnded(2.0, 1000);
  auto h = newHub("hubMetrics");
  h->GetMeasurements()->SetLatency(std::chrono::milliseconds(20));
  h->GetMeasurements()->SetCapacity(16000);
  auto c = newCrane(h);
  ASSERT_FALSE(c->Publish());
  c->submitCraneTrafficStats(123);
  auto priv = newCrane();

  Answer a = get("/metrics", "Bearer userkey");
  EXPECT_EQ(a.code, 200);
  // In the output the slashes of an ID become underscores. The newline at the end of each expected
  // text makes the value match in full, so that 1 is not found in 10.
  for (const char* line : {"wyr_cranes_total 1\n", "wyr_cranes_authenticated_total 1\n",
                           "wyr_cranes_public_total 1\n", "wyr_cranes_active{status=\"public\"} 1\n",
                           "wyr_cranes_active{status=\"private\"} 1\n",
                           "wyr_cranes_active{status=\"stopping\"} 0\n",
                           "wyr_cranes_bytes{status=\"public\"} 123\n", "wyr_lanes_latency_avg_seconds 0.02\n",
                           "wyr_lanes_capacity_max_bytes 2000\n", "wyr_op_expand_total 2\n",
                           "wyr_op_expand_active 1\n", "wyr_op_expand_histogram_duration_seconds_count 1\n",
                           "wyr_op_expand_histogram_traffic_bytes_sum 1000\n"}) {
    EXPECT_NE(a.body.find(line), std::string::npos) << line << "in:\n" << a.body;
  }
  // Readers below user level see none of them.
  EXPECT_EQ(get("/metrics", "").body.find("wyr_"), std::string::npos);

  // Ends the second operation, which brings the process-wide active gauge back to 0.
  countExpandOpEnded(1.0, 10);
  c->Stop(Error());
  priv->Stop(Error());
  // The clock lambda refers to the local variable now, so it has to be replaced before this
  // function returns.
  detail::setStatsClockForTesting(nullptr);
  detail::resetRegistryForTesting();
}

TEST(DocksModule, StartsMetricsAndStopsCranes) {
  testing::UseTestRandomSource();
  detail::resetRegistryForTesting();
  auto* fw = foundation::modules::Framework::New();
  // Both modules have no functions of their own, so starting and stopping the framework exercises
  // the docks module alone.
  ASSERT_NE(fw->Register("terminal", nullptr, nullptr, nullptr), nullptr);
  ASSERT_NE(fw->Register("cabin", nullptr, nullptr, nullptr), nullptr);
  auto* m = detail::registerModule(*fw);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(module(), m);
  ASSERT_FALSE(fw->Start());
  auto c = newCrane();
  // The crane was made after Start and nobody stops it here by hand: shutting down reaches it
  // through the module's stop function, stopAllCranes.
  ASSERT_FALSE(fw->Shutdown());
  EXPECT_TRUE(c->Stopped());
  EXPECT_TRUE(getAllCranes().empty());
}

}  // namespace
}  // namespace privnet::docks
