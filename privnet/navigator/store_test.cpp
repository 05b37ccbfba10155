// The map following the hub store through the real database interface.
#include <thread>

#include <gtest/gtest.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "privnet/hub/testutil_test.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using testmap::Builder;
using testmap::MustPin;
using testmap::StateOf;
namespace database = foundation::database;
namespace errors = foundation::errors;

// The in-memory "cache" with queries, for the initialization.
class QueryableStorage : public hub::testutil::MemStorage {
 public:
  Result<database::storage::IteratorPtr> Query(database::query::Query& q, bool,
                                               bool) override {
    std::vector<database::RecordPtr> recs;
    for (const auto& key : Keys()) {
      if (!q.MatchesKey(key)) continue;
      auto r = Get(key);
      if (r) recs.push_back(*r);
    }
    auto it = database::iterator::New();
    foundation::concurrency::Spawn([it, recs] {
      for (const auto& r : recs) {
        if (!it->Send(r)) break;
      }
      it->Finish(Error{});
    });
    return it;
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      std::string k = fmt::format("wyr/hubs/test/S{}", i);
      if (Has(k)) out.push_back(k);
    }
    if (Has("wyr/hubs/test/junk")) out.push_back("wyr/hubs/test/junk");
    return out;
  }
};

class StoreHookTest : public hub::testutil::StoreTest {
 protected:
  void SetUp() override {
    crypto::InitComponent();
    database::ResetForTesting();
    std::string tmpl = (std::filesystem::temp_directory_path() / "nav-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    root_ = foundation::utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(database::Initialize(root_.get()));
    auto db = std::make_shared<database::Database>();
    db->Name = "cache";
    db->StorageType = database::kStorageTypeInjected;
    ASSERT_TRUE(database::Register(db).has_value());
    store_ = std::make_shared<QueryableStorage>();
    mem_ = store_;
    ASSERT_TRUE(database::InjectDatabase("cache", mem_).has_value());
    ASSERT_FALSE(RegisterMapDatabase());
  }
  void TearDown() override {
    for (auto& m : maps_) {
      m->CancelHubUpdateHook();
      m->WaitForUpdates();
      m->WaitForWorkers();
      m->Close();
    }
    StoreTest::TearDown();
  }
  MapPtr NewMap(bool measuring = false) {
    auto m = Map::New("test", measuring);
    RegisterMap(m);
    maps_.push_back(m);
    return m;
  }

  std::shared_ptr<QueryableStorage> store_;
  std::vector<MapPtr> maps_;
};

TEST_F(StoreHookTest, WritesAndDeletionsReachTheMap) {
  auto m = NewMap();
  ASSERT_FALSE(m->RegisterHubUpdateHook());
  Builder b;
  auto h1 = b.Hub("S1", {.v4 = "1.0.0.1"});
  auto h2 = b.Hub("S2", {.v4 = "1.0.0.2"});
  b.Link("S1", "S2");
  ASSERT_FALSE(h1->Save());
  ASSERT_FALSE(h2->Save());
  m->WaitForUpdates();
  ASSERT_TRUE(m->GetPin("S1").second);
  ASSERT_TRUE(m->GetPin("S2").second);
  // The lane is complete once both ends were written.
  ASSERT_FALSE(h1->Save());
  m->WaitForUpdates();
  {
    std::shared_lock l(m->Mutex());
    EXPECT_EQ(MustPin(m, "S2")->ConnectedTo.count("S1"), 1u);
  }

  // A record that is no hub is skipped.
  auto junk = std::make_shared<hub::HubMsg>();
  junk->ID = "junk";
  ASSERT_FALSE(junk->SetKey("cache:wyr/hubs/test/junk"));
  auto db = database::NewInterface();
  ASSERT_FALSE(db->Put(junk));
  m->WaitForUpdates();
  EXPECT_FALSE(m->GetPin("junk").second);
  m->WaitForWorkers();

  auto sub = db->Subscribe(
      std::make_shared<database::query::Query>(database::query::New("map:test/")));
  ASSERT_TRUE(sub.has_value());
  ASSERT_FALSE(hub::RemoveHubAndMsgs("test", "S1"));
  m->WaitForUpdates();
  m->WaitForWorkers();
  EXPECT_FALSE(m->GetPin("S1").second);
  {
    std::shared_lock l(m->Mutex());
    EXPECT_TRUE(MustPin(m, "S2")->ConnectedTo.empty());
  }
  // The deleted pin once, then the peer whose lane went.
  std::vector<std::string> got;
  bool deletedSeen = false;
  while (auto r = (*sub)->Feed.TryReceive()) {
    got.push_back((*r.item)->Key());
    if ((*r.item)->Key() == "map:test/S1") deletedSeen = (*r.item)->GetMeta()->IsDeleted();
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), "map:test/S1"), 1);
  EXPECT_TRUE(deletedSeen);
  (void)(*sub)->Cancel();

  // A cancelled hook feeds nothing more.
  m->CancelHubUpdateHook();
  auto h3 = b.Hub("S3", {.v4 = "1.0.0.3"});
  ASSERT_FALSE(h3->Save());
  m->WaitForUpdates();
  EXPECT_FALSE(m->GetPin("S3").second);
}

TEST_F(StoreHookTest, InitializeFromDatabase) {
  Builder b;
  b.Hub("S1", {.v4 = "1.0.0.1"});
  b.Hub("S2", {.v4 = "1.0.0.2"});
  b.Link("S1", "S2");
  ASSERT_FALSE(b.Get("S1")->Save());
  ASSERT_FALSE(b.Get("S2")->Save());
  auto junk = std::make_shared<hub::HubMsg>();
  ASSERT_FALSE(junk->SetKey("cache:wyr/hubs/test/junk"));
  ASSERT_FALSE(database::NewInterface()->Put(junk));

  auto m = NewMap();
  m->InitializeFromDatabase();
  EXPECT_TRUE(m->GetPin("S1").second);
  EXPECT_TRUE(m->GetPin("S2").second);
  EXPECT_FALSE(m->GetPin("junk").second);
}

TEST_F(StoreHookTest, UpkeepDeletesDiscontinuedAndObsoleteHubs) {
  auto m = NewMap();
  ASSERT_FALSE(m->RegisterHubUpdateHook());
  Builder b;
  b.Hub("S1", {.v4 = "1.0.0.1"});
  b.Hub("S2", {.v4 = "1.0.0.2"});
  b.Hub("S3", {.v4 = "1.0.0.3", .activeKey = false, .firstSeen = 1000});
  for (auto id : {"S1", "S2", "S3"}) ASSERT_FALSE(b.Get(id)->Save());
  m->WaitForUpdates();
  auto in = std::make_shared<hub::Intel>();
  in->DiscontinuedHubs = {"S2"};
  ASSERT_FALSE(in->ParseAdvisories());
  ASSERT_FALSE(m->UpdateIntel(in));

  EXPECT_TRUE(errors::Is(m->updateStates(Context::Background()), ErrHomeHubUnset()));
  m->WaitForWorkers();  // the deletions
  m->WaitForUpdates();  // their hook updates
  EXPECT_TRUE(m->GetPin("S1").second);
  EXPECT_FALSE(m->GetPin("S2").second);
  EXPECT_FALSE(m->GetPin("S3").second);
  EXPECT_FALSE(store_->Has("wyr/hubs/test/S2"));
  EXPECT_TRUE(store_->Has("wyr/hubs/test/S1"));
}

// Hub writers, lane updates and map readers at once: no lock inversion
// between hub record locks and the map lock, and no data race.
TEST_F(StoreHookTest, ConcurrentSavesLaneUpdatesAndReaders) {
  auto m = NewMap(true);
  ASSERT_FALSE(m->RegisterHubUpdateHook());
  constexpr int kHubs = 6;
  Builder b;
  for (int i = 0; i < kHubs; ++i) b.Hub(fmt::format("S{}", i), {.v4 = fmt::format("1.0.0.{}", i + 1)});
  for (int i = 0; i + 1 < kHubs; ++i) b.Link(fmt::format("S{}", i), fmt::format("S{}", i + 1));
  for (int i = 0; i < kHubs; ++i) ASSERT_FALSE(b.Get(fmt::format("S{}", i))->Save());
  m->WaitForUpdates();
  ASSERT_TRUE(m->SetHome("S0", nullptr));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Writers: change a status under the record's lock and save it, as the
  // hub import does.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < 60; ++n) {
        auto h = b.Get(fmt::format("S{}", (n + w) % kHubs));
        {
          std::lock_guard g(*h);
          auto st = std::make_shared<hub::Status>(*h->Status);
          st->Load = n % 100;
          if (!st->Lanes.empty()) {
            auto lane = std::make_shared<hub::Lane>(*st->Lanes.front());
            lane->Latency = (n + 1) * 1000000;
            st->Lanes.front() = lane;
          }
          h->Status = st;
        }
        EXPECT_FALSE(h->Save());
      }
    });
  }
  // Direct lane updates under the map lock, taking record locks.
  threads.emplace_back([&] {
    for (int n = 0; n < 60; ++n) m->UpdateHub(b.Get(fmt::format("S{}", n % kHubs)));
  });
  // Plain record writes: the database holds the record's lock while the
  // hook runs, so the hook must not wait for the map.
  threads.emplace_back([&] {
    auto db = database::NewInterface();
    for (int n = 0; n < 30; ++n) {
      auto h = b.Get("S3");
      h->Lock();
      if (!h->KeyIsSet()) (void)h->SetKey(hub::MakeHubDBKey("test", "S3"));
      h->Unlock();
      EXPECT_FALSE(db->Put(h));
    }
  });
  // Readers.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      auto matcher = m->DefaultOptions().Matcher(HubType::TransitHub, m->GetIntel());
      while (!stop.load()) {
        for (auto& p : m->sortedPins(true)) {
          auto e = p->Export();
          EXPECT_FALSE(e->ID.empty());
        }
        std::shared_lock l(m->Mutex());
        for (auto& [id, p] : m->all) (void)matcher(*p);
        for (auto& [id, p] : m->all) {
          for (auto& [peer, lane] : p->ConnectedTo) EXPECT_NE(lane.Pin, nullptr);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      m->SaveMeasuredHubs();
      (void)m->updateStates(Context::Background());
      m->PushPinChanges();
    }
  });
  for (size_t i = 0; i < 4; ++i) threads[i].join();
  stop = true;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  m->WaitForUpdates();
  m->WaitForWorkers();
  for (int i = 0; i < kHubs; ++i) EXPECT_TRUE(m->GetPin(fmt::format("S{}", i)).second);
  EXPECT_EQ(testmap::HopOf(m, "S5"), 6);
}

}  // namespace
}  // namespace privnet::navigator
