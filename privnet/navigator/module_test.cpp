// The module "navigator" started and stopped in a framework of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/metrics/metrics.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/hub/testutil_test.hpp"
#include "privnet/navigator/api.hpp"
#include "privnet/navigator/module.hpp"
#include "privnet/navigator/optimize.hpp"
#include "privnet/navigator/stats.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

namespace database = foundation::database;
namespace modules = foundation::modules;
using testmap::Builder;

// The in-memory "cache" with queries over the hub records of "main".
class QueryableStorage : public hub::testutil::MemStorage {
 public:
  // Finds just the hubs listed in ids, in that order; a record saved without being listed can be
  // read by key but doesn't show up in a query.
  Result<database::storage::IteratorPtr> Query(database::query::Query& q, bool, bool) override {
    std::vector<database::RecordPtr> recs;
    for (const auto& id : ids) {
      std::string key = "wyr/hubs/main/" + id;
      // Skips listed hubs without a stored record as well as those outside the queried prefix.
      if (!Has(key) || !q.MatchesKey(key)) continue;
      if (auto r = Get(key)) recs.push_back(*r);
    }
    auto it = database::iterator::New();
    // Sending may have to wait for the reader, who gets the iterator only once this function has
    // returned, so it happens elsewhere. The records are collected beforehand and copied in, which
    // keeps the storage out of the other thread.
    foundation::concurrency::Spawn([it, recs] {
      for (const auto& r : recs) {
        // A refused send means that nobody reads on. Finish still follows, so the iterator is
        // closed on both paths.
        if (!it->Send(r)) break;
      }
      it->Finish(Error{});
    });
    return it;
  }
  std::vector<std::string> ids;
};

class ModuleTest : public hub::testutil::StoreTest {
 protected:
  // Sets up the database system from scratch instead of calling the base version, because the
  // module needs a storage that answers queries.
  void SetUp() override {
    crypto::InitComponent();
    database::ResetForTesting();
    // mkdtemp replaces the X characters in place, hence a string of its own with a writable
    // buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "navmod-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    root_ = foundation::utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(database::Initialize(root_.get()));
    auto db = std::make_shared<database::Database>();
    db->Name = "cache";
    // The injected type makes the database wait for its storage, so registering must come before
    // InjectDatabase with the same name.
    db->StorageType = database::kStorageTypeInjected;
    ASSERT_TRUE(database::Register(db).has_value());
    store_ = std::make_shared<QueryableStorage>();
    // One object under two types: store_ gives access to ids, while mem_ is what the base fixture
    // works with.
    mem_ = store_;
    ASSERT_TRUE(database::InjectDatabase("cache", mem_).has_value());
    // The metrics registry outlives a test, and the tests here check its exact contents.
    foundation::metrics::detail::ResetForTesting();
    detail::resetMapStatsForTesting();
  }
  void TearDown() override {
    // The hooks capture locals of the finished test by reference, so they must not stay installed.
    detail::setModuleHooksForTesting({});
    conf::SetPublicHub(false);
    foundation::metrics::detail::ResetForTesting();
    StoreTest::TearDown();
  }

  // A framework with stand-ins for the modules the navigator depends on.
  modules::Framework* NewFramework() {
    auto* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    // The navigator names these three as dependencies, so they have to be registered in this
    // framework too; null callbacks make them do nothing.
    for (const char* dep : {"terminal", "geoip", "netenv"}) fw->Register(dep, nullptr, nullptr, nullptr);
    EXPECT_NE(detail::registerModule(*fw), nullptr);
    return fw;
  }

  void SaveHubs(Builder& b, std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      // Listed before saving, so that a query already finds the hub when its write becomes known.
      store_->ids.push_back(id);
      ASSERT_FALSE(b.Get(id)->Save());
    }
  }

  std::shared_ptr<QueryableStorage> store_;
};

TEST_F(ModuleTest, NonPublicNodeStartsAndStops) {
  std::atomic<int> v4Asks{0}, v6Asks{0};
  // The IPv4 database never loads: 30 attempts, IPv6 never asked.
  detail::setModuleHooksForTesting({.geoReady =
                                        [&](bool v6) {
                                          (v6 ? v6Asks : v4Asks)++;
                                          // Answers at once, so the 30 attempts take no noticeable
                                          // time.
                                          return false;
                                        },
                                    .devMode = [] { return true; }});
  conf::SetPublicHub(false);
  // The name has to be "main": the storage builds its query keys with it, and the module's map
  // loads the hubs of that name.
  Builder b("main");
  b.Hub("ModHubA01", {.v4 = "1.0.8.1"});
  b.Hub("ModHubB01", {.v4 = "1.0.8.2"});
  b.Link("ModHubA01", "ModHubB01");
  SaveHubs(b, {"ModHubA01", "ModHubB01"});

  auto* fw = NewFramework();
  // Starting succeeds although the location databases never became ready; their absence is merely
  // logged.
  ASSERT_FALSE(fw->Start());
  EXPECT_EQ(v4Asks.load(), 30);
  EXPECT_EQ(v6Asks.load(), 0);
  auto m = MainMap();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Name, "main");
  EXPECT_TRUE(m->measuringEnabled);
  EXPECT_EQ(getMapForAPI("main").first, m);
  EXPECT_TRUE(devMode());
  EXPECT_EQ(detail::taskNamesForTesting(), std::vector<std::string>{"update states"});
  // The metrics belong to public hubs, as does the measuring task missing from the list above.
  EXPECT_TRUE(foundation::metrics::Registered().empty());

  // Loaded from the hub store, readable through "map", following writes.
  EXPECT_TRUE(m->GetPin("ModHubA01").second);
  auto dbi = database::NewInterface();
  // The part before the colon names the database, the rest is the map name and the hub ID.
  EXPECT_TRUE(dbi->Get("map:main/ModHubA01").has_value());
  b.Hub("ModHubC01", {.v4 = "1.0.8.3"});
  SaveHubs(b, {"ModHubC01"});
  // Saved hubs reach the map through its update hook, not within Save, so the check has to wait
  // for them.
  m->WaitForUpdates();
  EXPECT_TRUE(m->GetPin("ModHubC01").second);
  // Hub lookups of the main map come from its pins.
  auto h = hub::GetHub("main", "ModHubC01");
  ASSERT_TRUE(h.has_value());
  // The optimization endpoints run the map's optimization: without a home
  // hub it is an error, not "not available".
  foundation::api::Request ar;
  ar.URLVars["map"] = "main";
  auto opt = handleMapOptimizationRequest(ar);
  ASSERT_FALSE(opt.has_value());
  EXPECT_NE(opt.error().Message(), "map optimization is not available");

  ASSERT_FALSE(fw->Shutdown());
  m->WaitForWorkers();
  // Shutdown took the map out of the API. Putting it back gets the request past the map lookup, so
  // that the error now shows the missing runner.
  addMapToAPI(m);
  auto after = handleMapOptimizationRequest(ar);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "map optimization is not available");
  removeMapFromAPI("main");
  // The "map" database is withdrawn at the stop, so a key that was readable before now fails.
  EXPECT_FALSE(dbi->Get("map:main/ModHubA01").has_value());
  EXPECT_FALSE(getMapForAPI("main").second);
  EXPECT_EQ(MainMap(), nullptr);
  // The hook is gone: writes no longer reach the old map.
  b.Hub("ModHubD01", {.v4 = "1.0.8.4"});
  SaveHubs(b, {"ModHubD01"});
  m->WaitForUpdates();
  // The local pointer keeps the old map alive after the shutdown, which makes this check possible.
  EXPECT_FALSE(m->GetPin("ModHubD01").second);
}

// The optimization endpoints run the full optimization: each run that
// reaches the target structure lapses the assigned cranes' traffic periods.
TEST_F(ModuleTest, OptimizationEndpointsLapseTrafficPeriods) {
  detail::setModuleHooksForTesting({.geoReady = [](bool) { return true; },
                                    .devMode = [] { return false; }});
  conf::SetPublicHub(false);
  Builder b("main");
  for (const char* id : {"ModOptH01", "ModOptA01", "ModOptB01"}) b.Hub(id);
  // The home hub is linked to both others and these to each other, a small mesh that already
  // counts as the target structure.
  b.Link("ModOptH01", "ModOptA01");
  b.Link("ModOptH01", "ModOptB01");
  b.Link("ModOptA01", "ModOptB01");
  SaveHubs(b, {"ModOptH01", "ModOptA01", "ModOptB01"});
  std::atomic<int> lapsed{0};
  // The callback refers to a local counter, so it is removed again at the end of the test.
  SetLapseCraneTrafficPeriods([&] { lapsed++; });

  auto* fw = NewFramework();
  ASSERT_FALSE(fw->Start());
  auto m = MainMap();
  ASSERT_NE(m, nullptr);
  // The module's start sets no home hub, and without one the optimization returns an error.
  ASSERT_TRUE(m->SetHome("ModOptH01", nullptr));
  for (const char* id : {"ModOptA01", "ModOptB01"}) {
    auto [pin, ok] = m->GetPin(id);
    ASSERT_TRUE(ok);
    // Held while the pin's fields are used, since the running module may be updating the map.
    std::shared_lock l(m->Mutex());
    ASSERT_NE(pin->measurements, nullptr);
    pin->measurements->SetLatency(std::chrono::milliseconds(10));
    pin->measurements->SetCapacity(100000000);
    // 28.5 is the lane cost that belongs to 10 ms and a capacity of 100000000, so the three values
    // agree.
    pin->measurements->SetCalculatedCost(28.5f);
  }

  foundation::api::Request ar;
  ar.URLVars["map"] = "main";
  auto opt = handleMapOptimizationRequest(ar);
  ASSERT_TRUE(opt.has_value()) << opt.error().Message();
  EXPECT_EQ(lapsed.load(), 1);
  auto table = handleMapOptimizationTableRequest(ar);
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  EXPECT_NE(table->find("Purpose: target-structure\n"), std::string::npos) << *table;
  // Rendering the table is a second full run and not a view of the first, so the count goes up
  // again.
  EXPECT_EQ(lapsed.load(), 2);

  ASSERT_FALSE(fw->Shutdown());
  SetLapseCraneTrafficPeriods(nullptr);
  m->WaitForWorkers();
}

TEST_F(ModuleTest, PublicHubMeasuresAndExportsMetrics) {
  std::atomic<int> asks{0};
  detail::setModuleHooksForTesting({.geoReady =
                                        [&](bool) {
                                          asks++;
                                          return true;
                                        },
                                    .devMode = [] { return false; }});
  // Must precede Start, which reads it once to decide on measuring and metrics.
  conf::SetPublicHub(true);
  auto* fw = NewFramework();
  ASSERT_FALSE(fw->Start());
  EXPECT_EQ(asks.load(), 2);  // both loaded: no waiting
  EXPECT_FALSE(devMode());
  EXPECT_EQ(detail::taskNamesForTesting(),
            (std::vector<std::string>{"update states", "measure hubs"}));
  std::vector<std::string> ids;
  for (const auto& g : foundation::metrics::Registered()) ids.push_back(g->ID());
  EXPECT_EQ(ids.size(), 4u);
  // No hubs were saved, so the main map exists but has no pin to find.
  EXPECT_TRUE(MainMap() && MainMap()->GetPin("x").second == false);
  ASSERT_FALSE(fw->Shutdown());
  EXPECT_FALSE(getMapForAPI("main").second);
}

}  // namespace
}  // namespace privnet::navigator
