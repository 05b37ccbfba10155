// The map following the hub store through the real database interface.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "privnet/hub/msg.hpp"
#include "privnet/hub/testutil_test.hpp"
#include "privnet/navigator/route.hpp"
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
    for (int i = 0; i < 1000; ++i) {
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
  // The hub store answers look-ups of hubs on the map with the map's own
  // records, as in a full node: a received message changes the record the
  // map holds before the map takes its save.
  static void LookUpHubsOn(const MapPtr& m) {
    hub::SetNavigatorLookup([w = std::weak_ptr<Map>(m)](std::string_view mapName,
                                                        std::string_view id) {
      auto mm = w.lock();
      return mm && mapName == mm->Name ? mm->PinHub(id) : nullptr;
    });
  }
  // The keys of the pins pushed to the subscription since the last call.
  static std::set<std::string> Pushed(const std::shared_ptr<database::Subscription>& sub) {
    std::set<std::string> keys;
    while (auto r = sub->Feed.TryReceive()) keys.insert((*r.item)->Key());
    return keys;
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

// A hub that signs its own announcements and statuses; the node applies
// them as the hub import does and saves the record.
constexpr int64_t kNow = 1'800'000'000;
std::atomic<int64_t> fakeSeconds{kNow};
hub::Clock::time_point fakeNow() {
  return hub::Clock::time_point(std::chrono::seconds(fakeSeconds.load()));
}

struct SigningHub {
  hub::testutil::Identity id = hub::testutil::NewIdentity();
  std::string ipv4;
  int64_t ts = kNow - 1000;

  // The record after applying, or null when applying failed.
  std::shared_ptr<hub::Hub> Announce() {
    hub::Announcement a;
    a.ID = id.id;
    a.Timestamp = ++ts;
    a.Name = "hub";
    a.IPv4 = testmap::ParseIP(ipv4);
    a.Transports = {"tcp:17"};
    auto env = hub::testutil::SigningEnvelope(id);
    auto msg = hub::Export(a, env);
    EXPECT_TRUE(msg.has_value());
    auto r = hub::ApplyAnnouncement(nullptr, *msg, "test", hub::ScopeTest, false);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.hub;
  }
  std::shared_ptr<hub::Hub> Status(const std::vector<const SigningHub*>& lanesTo) {
    hub::Status s;
    s.Timestamp = ++ts;
    s.Version = "1.0.0";
    s.Keys["k1"] =
        std::make_shared<hub::Key>(hub::Key{"ECDH-X25519", std::vector<uint8_t>(32, 7), kNow + 3600});
    for (const auto* peer : lanesTo) {
      s.Lanes.push_back(std::make_shared<hub::Lane>(hub::Lane{peer->id.id, 100000000, 5000000}));
    }
    auto env = hub::testutil::SigningEnvelope(id);
    auto msg = hub::Export(s, env);
    EXPECT_TRUE(msg.has_value());
    auto r = hub::ApplyStatus(nullptr, *msg, "test", hub::ScopeTest, false);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.hub;
  }
};

class SignedStoreTest : public StoreHookTest {
 protected:
  void SetUp() override {
    StoreHookTest::SetUp();
    fakeSeconds = kNow;
    hub::SetNowForTesting(fakeNow);
  }
  static void Save(const std::shared_ptr<hub::Hub>& h) {
    ASSERT_NE(h, nullptr);
    ASSERT_FALSE(h->Save());
  }
};

// A's status without B is applied to the record the map holds, but the map
// takes B's next status (still with A) first, and B is deleted before A's
// save comes. No lane may be left pointing at B.
TEST_F(SignedStoreTest, LaneToADeletedHubGoesWithIt) {
  auto m = NewMap();
  LookUpHubsOn(m);
  ASSERT_FALSE(m->RegisterHubUpdateHook());
  SigningHub H{.ipv4 = "10.0.0.1"}, A{.ipv4 = "10.0.0.2"}, B{.ipv4 = "10.0.0.3"};
  for (auto* x : {&H, &A, &B}) Save(x->Announce());
  m->WaitForUpdates();
  Save(H.Status({&A}));
  Save(A.Status({&H, &B}));
  Save(B.Status({&A}));
  m->WaitForUpdates();
  ASSERT_TRUE(m->SetHome(H.id.id, nullptr));
  EXPECT_EQ(testmap::HopOf(m, B.id.id), 3);

  auto aNext = A.Status({&H});  // applied, not yet saved
  ASSERT_NE(aNext, nullptr);
  Save(B.Status({&A}));
  m->WaitForUpdates();
  testmap::ExpectLanesPaired(m);
  testmap::ExpectExactDistances(m);

  ASSERT_FALSE(hub::RemoveHubAndMsgs("test", B.id.id));
  m->WaitForUpdates();
  ASSERT_FALSE(m->GetPin(B.id.id).second);
  testmap::ExpectLanesPaired(m);
  testmap::ExpectExactDistances(m);
  auto rs = FindRouteToHub(*m, A.id.id, nullptr, 5);
  EXPECT_TRUE(rs.has_value()) << rs.error().Message();

  Save(aNext);
  m->WaitForUpdates();
  testmap::ExpectLanesPaired(m);
  {
    std::shared_lock l(m->Mutex());
    EXPECT_EQ(MustPin(m, A.id.id)->ConnectedTo.size(), 1u);
  }
  m->WaitForWorkers();
}

// An impostor announces the honest hub's address, is imported and fails the
// verification of its address: it is saved marked invalid. The honest hub
// stays usable.
TEST_F(SignedStoreTest, InvalidImpostorLeavesTheHonestHubUsable) {
  auto m = NewMap();
  LookUpHubsOn(m);
  ASSERT_FALSE(m->RegisterHubUpdateHook());
  SigningHub H{.ipv4 = "10.0.0.1"}, honest{.ipv4 = "10.0.0.2"}, impostor{.ipv4 = "10.0.0.2"};
  Save(H.Announce());
  Save(honest.Announce());
  Save(H.Status({&honest, &impostor}));
  Save(honest.Status({&H}));
  m->WaitForUpdates();
  ASSERT_TRUE(m->SetHome(H.id.id, nullptr));

  fakeSeconds += 60;  // first seen later than the honest hub
  auto imp = impostor.Announce();
  ASSERT_NE(imp, nullptr);
  {
    std::lock_guard g(*imp);
    imp->InvalidInfo = true;
  }
  Save(imp);
  m->WaitForUpdates();
  Save(impostor.Status({&H}));
  Save(honest.Status({&H}));
  m->WaitForUpdates();

  EXPECT_TRUE(Has(StateOf(m, impostor.id.id), StateInvalid));
  EXPECT_FALSE(Has(StateOf(m, honest.id.id), StateSuperseded));
  Options o;
  o.RoutingProfile = "single-hop";
  auto rs = FindRouteToHub(*m, honest.id.id, &o, 3);
  ASSERT_TRUE(rs.has_value()) << rs.error().Message();
  EXPECT_EQ(rs->All[0].HubIDs(), (std::vector<std::string>{H.id.id, honest.id.id}));
  m->WaitForWorkers();
}

// Three threads search routes without a pause, so that their read holds
// overlap all the time; hub records are saved meanwhile. Each save reaches
// the map within a second.
TEST_F(StoreHookTest, UpdatesAreNotStarvedBySearches) {
  constexpr int kHubs = 600;
  std::mt19937 rng(7);
  Builder b;
  for (int i = 0; i < kHubs; ++i) b.Hub(fmt::format("S{}", i));
  for (int i = 0; i < kHubs; ++i) {
    for (int k = 0; k < 5; ++k) {
      int j = static_cast<int>(rng() % kHubs);
      if (j != i) b.Link(fmt::format("S{}", i), fmt::format("S{}", j));
    }
  }
  auto m = NewMap();
  m->SetLocationSource(std::make_shared<testmap::StubLocations>());
  for (int i = 0; i < kHubs; ++i) m->UpdateHub(b.Get(fmt::format("S{}", i)));
  ASSERT_TRUE(m->SetHome("S0", nullptr));
  ASSERT_FALSE(m->RegisterHubUpdateHook());

  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&, t] {
      Options o;
      o.RoutingProfile = "triple-hop";
      for (int n = t; !stop.load(); n += 3) {
        (void)FindRouteToHub(*m, fmt::format("S{}", 1 + n % (kHubs - 1)), &o, 5);
        searches++;
      }
    });
  }
  while (searches.load() < 30) std::this_thread::yield();

  std::chrono::steady_clock::duration longest{};
  for (int n = 0; n < 20; ++n) {
    auto h = b.Get(fmt::format("S{}", 1 + n));
    {
      std::lock_guard g(*h);
      auto st = std::make_shared<hub::Status>(*h->Status);
      st->Load = 90;
      h->Status = st;
    }
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(h->Save());
    m->WaitForUpdates();
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
  }
  stop = true;
  for (auto& t : searchers) t.join();
  EXPECT_LT(longest, std::chrono::seconds(1));
  std::shared_lock l(m->Mutex());
  for (int n = 0; n < 20; ++n) EXPECT_EQ(MustPin(m, fmt::format("S{}", 1 + n))->Cost, 500);
}

// Records with more lanes than a status may carry stop where the hub store's
// reads stop them: at the start-up load and at the update hook.
TEST_F(StoreHookTest, RecordsBeyondTheFormatLimitsStayOffTheMap) {
  auto withLanes = [](const std::shared_ptr<hub::Hub>& h, int n, const std::string& first) {
    std::lock_guard g(*h);
    auto st = std::make_shared<hub::Status>(*h->Status);
    st->Lanes.clear();
    for (int i = 0; i < n; ++i) {
      auto l = std::make_shared<hub::Lane>();
      l->ID = i == 0 ? first : fmt::format("X{}", i);
      st->Lanes.push_back(l);
    }
    h->Status = st;
  };
  Builder b;
  auto s1 = b.Hub("S1");
  auto s2 = b.Hub("S2");
  auto s3 = b.Hub("S3");
  b.Announce("S2", "S1");
  b.Announce("S3", "S1");
  withLanes(s1, 256, "S2");
  for (auto& h : {s1, s2, s3}) ASSERT_FALSE(h->Save());

  auto m = NewMap();
  m->InitializeFromDatabase();
  EXPECT_FALSE(m->GetPin("S1").second);
  EXPECT_TRUE(m->GetPin("S2").second);

  ASSERT_FALSE(m->RegisterHubUpdateHook());
  struct Case {
    int lanes;
    std::string to;
    bool onMap;
  } cases[] = {{255, "S2", true}, {256, "S3", false}, {255, "S3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lanes << " lanes");
    withLanes(s1, c.lanes, c.to);
    ASSERT_FALSE(s1->Save());
    m->WaitForUpdates();
    std::shared_lock l(m->Mutex());
    auto it = m->all.find("S1");
    ASSERT_TRUE(it != m->all.end());
    EXPECT_EQ(it->second->ConnectedTo.count(c.to), c.onMap ? 1u : 0u);
  }
}

// A dropped lane or a removed hub sends to the "map" database's subscribers
// only the pins whose lanes, state or distance changed.
TEST_F(StoreHookTest, ChangesPushOnlyThePinsTheyTouch) {
  Builder b;
  for (const char* id : {"H", "A", "B", "C", "D", "E"}) b.Hub(id);
  for (auto [x, y] : {std::pair{"H", "A"}, std::pair{"H", "B"}, std::pair{"A", "B"},
                      std::pair{"A", "C"}, std::pair{"B", "C"}, std::pair{"C", "D"},
                      std::pair{"H", "E"}}) {
    b.Link(x, y);
  }
  auto m = NewMap();
  m->SetLocationSource(std::make_shared<testmap::StubLocations>());
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* id : {"H", "A", "B", "C", "D", "E"}) m->UpdateHub(b.Get(id));
  }
  ASSERT_TRUE(m->SetHome("H", nullptr));
  m->WaitForWorkers();
  auto db = database::NewInterface();
  auto sub = db->Subscribe(
      std::make_shared<database::query::Query>(database::query::New("map:test/")));
  ASSERT_TRUE(sub.has_value());

  auto keys = [](std::initializer_list<const char*> ids) {
    std::set<std::string> out;
    for (const char* id : ids) out.insert(fmt::format("map:test/{}", id));
    return out;
  };
  // A lane between two pins at one distance.
  b.Withdraw("A", "B");
  m->UpdateHub(b.Get("A"));
  m->WaitForWorkers();
  EXPECT_EQ(Pushed(*sub), keys({"A", "B"}));
  // A lane that was one of two ways to C's distance.
  b.Withdraw("A", "C");
  m->UpdateHub(b.Get("A"));
  m->WaitForWorkers();
  EXPECT_EQ(Pushed(*sub), keys({"A", "C"}));
  // The last way to C: C and D behind it move out of reach.
  b.Withdraw("C", "B");
  m->UpdateHub(b.Get("C"));
  m->WaitForWorkers();
  EXPECT_EQ(Pushed(*sub), keys({"B", "C", "D"}));
  EXPECT_EQ(testmap::HopOf(m, "D"), 0);
  // A hub that nothing depends on: itself and its peer.
  m->RemoveHub("E");
  m->WaitForWorkers();
  EXPECT_EQ(Pushed(*sub), keys({"E", "H"}));
  testmap::ExpectExactDistances(m);
  (void)(*sub)->Cancel();
}

}  // namespace
}  // namespace privnet::navigator
