/*
 * Exercises the navigator's map of pins: moving the home hub, exporting pins as records, tracking
 * active terminals, and serving pins through the "map" database. Most tests describe hubs and
 * links on a Builder, turn them into a map with Build, and then check the pins by hub ID. Map work
 * may run on background workers, so tests call WaitForWorkers before checking the results of a
 * push. The database tests share a fixture that registers the database first and closes the map
 * before the store goes away.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/structs/json.hpp"
#include "privnet/hub/testutil_test.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using testmap::Builder;
using testmap::HopOf;
using testmap::MustPin;
using testmap::StateOf;
namespace database = foundation::database;

// Stands in for a live terminal. A test flips abandoning to end the session and calls notify by
// hand to play the terminal's change event.
class FakeTerminal : public ActiveTerminal {
 public:
  bool Abandoning() const override { return abandoning.load(); }
  void SetChangeNotifyFuncOnce(std::function<void()> fn) override {
    std::lock_guard l(mu);
    // Only the first function is kept, so a later caller cannot replace a hook that is already
    // set. ActiveTerminals relies on this.
    if (!notify) notify = std::move(fn);
  }
  std::atomic<bool> abandoning{false};
  std::mutex mu;
  std::function<void()> notify;
};

// Returns a fixed list of hub IDs, so the exported route can be compared with it exactly.
class FakeRoute : public RouteInfo {
 public:
  std::vector<std::string> HubIDs() const override { return ids; }
  std::vector<std::string> ids;
};

TEST(MapTest, SetHomeOfUnknownHubChangesNothing) {
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1"});
  b.Hub("B", {.v4 = "1.0.0.2"});
  b.Link("A", "B");
  auto m = b.Build(nullptr, "A");
  // The whole state is captured, so the check after the failed SetHome catches any flag that
  // changed, not just the home flag.
  PinState before = StateOf(m, "A");
  EXPECT_FALSE(m->SetHome("X", nullptr));
  auto [home, term] = m->GetHome();
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->ID(), "A");
  EXPECT_EQ(StateOf(m, "A"), before);
  EXPECT_TRUE(Has(StateOf(m, "A"), StateIsHomeHub));
  EXPECT_FALSE(Has(StateOf(m, "B"), StateIsHomeHub));

  // Moving home moves the flag.
  EXPECT_TRUE(m->SetHome("B", nullptr));
  EXPECT_FALSE(Has(StateOf(m, "A"), StateIsHomeHub));
  EXPECT_TRUE(Has(StateOf(m, "B"), StateIsHomeHub));
  // Hop distances count from the home hub, which is itself 1. With home moved to B, its linked
  // neighbour A becomes 2.
  EXPECT_EQ(HopOf(m, "B"), 1);
  EXPECT_EQ(HopOf(m, "A"), 2);
  m->WaitForWorkers();
}

// C has no link, A is home and B is A's neighbour, so the exports cover an unconnected pin, the
// home pin and a pin with both address families.
TEST(MapTest, Exports) {
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1"});
  b.Hub("B", {.v4 = "1.0.0.2", .v6 = "2001:db8::2"});
  b.Hub("C", {.v4 = "1.0.0.3"});
  b.Link("A", "B", 20, 50000000);
  auto m = b.Build(nullptr, "A");

  auto c = MustPin(m, "C")->Export();
  EXPECT_EQ(c->ID, "C");
  EXPECT_EQ(c->Name, "name-C");
  EXPECT_EQ(c->Map, "test");
  EXPECT_EQ(c->Key(), "map:test/C");
  // An unlinked pin still has a ConnectedTo map, only an empty one, while Route is absent. In JSON
  // this is the difference between {} and null, checked below.
  ASSERT_TRUE(c->ConnectedTo.has_value());
  EXPECT_TRUE(c->ConnectedTo->empty());
  EXPECT_FALSE(c->Route.has_value());
  EXPECT_FALSE(c->SessionActive);
  EXPECT_EQ(c->GetMeta()->Created, 1000);
  auto json = foundation::structs::MarshalJSON(*c);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("ConnectedTo":{})"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("Route":null)"), std::string::npos) << *json;
  // The creation time of 1000 seconds after the epoch is 16 minutes 40 seconds, written here as
  // UTC text.
  EXPECT_NE(json->find(R"("FirstSeen":"1970-01-01T00:16:40Z")"), std::string::npos) << *json;

  // The home pin has a session without a connection.
  auto a = MustPin(m, "A")->Export();
  EXPECT_TRUE(a->SessionActive);
  EXPECT_EQ(a->HopDistance, 1);
  ASSERT_EQ(a->ConnectedTo->size(), 1u);
  EXPECT_EQ((*a->ConnectedTo)["B"].HubID, "B");
  EXPECT_EQ((*a->ConnectedTo)["B"].Capacity, 50000000);
  // The link was built with latency 20, in milliseconds, and is exported in nanoseconds: 20 *
  // 1000000 = 20000000.
  EXPECT_EQ((*a->ConnectedTo)["B"].Latency, 20000000);
  // Compared as an ordered list, so an extra flag or a different order of the names fails the test
  // too.
  EXPECT_EQ(a->States, (std::vector<std::string>{"HasRequiredInfo", "Reachable", "Active",
                                                  "IsHomeHub"}));

  auto bx = MustPin(m, "B")->Export();
  ASSERT_NE(bx->EntityV6, nullptr);
  EXPECT_EQ(bx->EntityV6->IP.String(), "2001:db8::2");
  EXPECT_EQ(bx->EntityV4->Domain, "b.");

  // A connection with a route and a live terminal.
  auto conn = std::make_shared<PinConnection>();
  auto t = std::make_shared<FakeTerminal>();
  auto r = std::make_shared<FakeRoute>();
  r->ids = {"A", "B", "C"};
  conn->Terminal = t;
  conn->Route = r;
  auto pc = MustPin(m, "C");
  pc->SetActiveTerminal(conn);
  EXPECT_TRUE(pc->HasActiveTerminal());
  c = pc->Export();
  EXPECT_TRUE(c->SessionActive);
  ASSERT_TRUE(c->Route.has_value());
  EXPECT_EQ(*c->Route, r->ids);
  // The connection stays set on the pin. The abandoning flag alone must end the session in all
  // three views: HasActiveTerminal, GetActiveTerminal and the export.
  t->abandoning = true;
  EXPECT_FALSE(pc->HasActiveTerminal());
  EXPECT_EQ(pc->GetActiveTerminal(), nullptr);
  EXPECT_FALSE(pc->Export()->SessionActive);
  m->WaitForWorkers();
}

TEST(MapTest, ActiveTerminals) {
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1"});
  auto m = b.Build();
  auto p = MustPin(m, "A");

  // No terminal: no active terminal.
  p->SetActiveTerminal(std::make_shared<PinConnection>());
  EXPECT_FALSE(p->HasActiveTerminal());
  EXPECT_EQ(p->GetActiveTerminal(), nullptr);

  // A terminal that has a change function keeps it.
  auto t = std::make_shared<FakeTerminal>();
  bool own = false;
  // Set before the pin sees the terminal, so the pin's own attempt to install a function has to
  // leave this one in place.
  t->SetChangeNotifyFuncOnce([&] { own = true; });
  auto conn = std::make_shared<PinConnection>();
  conn->Terminal = t;
  p->SetActiveTerminal(conn);
  EXPECT_EQ(p->GetActiveTerminal(), t);
  t->notify();
  EXPECT_TRUE(own);

  // A terminal without one gets the pin's.
  auto t2 = std::make_shared<FakeTerminal>();
  conn = std::make_shared<PinConnection>();
  conn->Terminal = t2;
  p->SetActiveTerminal(conn);
  // Asserted rather than expected, because calling an empty std::function below would throw.
  ASSERT_TRUE(t2->notify);
  // The pin is already marked as changed here. Taking that mark first keeps it from being confused
  // with the one the notification sets.
  EXPECT_TRUE(p->takeChanged());
  t2->notify();  // marks changed and pushes once
  // The push runs on a worker. Without the wait, the next check could still find the mark that the
  // push is about to take.
  m->WaitForWorkers();
  EXPECT_FALSE(p->takeChanged());
}

TEST(MapTest, EmptyAndPinLists) {
  Builder b;
  auto m0 = b.Build();
  {
    // isEmpty is called with the map's lock held, here and again below.
    std::shared_lock l(m0->Mutex());
    EXPECT_TRUE(m0->isEmpty());
  }
  // Added out of order, so that the sorted list cannot come out right merely by following
  // insertion order.
  b.Hub("C", {.v4 = "1.0.0.3"});
  b.Hub("A", {.v4 = "1.0.0.1"});
  b.Hub("B", {.v4 = "1.0.0.2"});
  auto m = b.Build(nullptr, "A");
  // Collected before the shared lock below is taken, so sortedPins runs without this test holding
  // the map's lock.
  std::vector<std::string> ids;
  for (auto& p : m->sortedPins(true)) ids.push_back(p->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
  std::shared_lock l(m->Mutex());
  EXPECT_FALSE(m->isEmpty());
  EXPECT_EQ(MustPin(m, "C")->String(), "<Pin C>");
}

// The database "map".
class MapDatabaseTest : public hub::testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that registering
    // succeeded.
    ASSERT_FALSE(RegisterMapDatabase());
  }
  void TearDown() override {
    // The map is still null if a test stopped before building one. Otherwise workers finish before
    // Close, and both come before the store is torn down.
    if (m_) {
      m_->WaitForWorkers();
      m_->Close();
    }
    StoreTest::TearDown();
  }
  MapPtr m_;
};

TEST_F(MapDatabaseTest, GetAndQuery) {
  Builder b("main");
  b.Hub("Hb", {.v4 = "1.0.0.2"});
  b.Hub("Ha", {.v4 = "1.0.0.1"});
  b.Hub("Hc", {.v4 = "1.0.0.3"});
  m_ = b.Build();
  RegisterMap(m_);
  auto db = database::NewInterface();

  auto r = db->Get("map:main/Ha");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Key(), "map:main/Ha");

  // Four ways to miss: no hub part, an extra path segment, an unknown map, and an unknown hub in a
  // known map. Each must give ErrNotFound and not some other error.
  for (std::string_view key : {"map:main", "map:main/Ha/x", "map:other/Ha", "map:main/Hx"}) {
    SCOPED_TRACE(key);
    auto g = db->Get(key);
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(foundation::errors::Is(g.error(), database::ErrNotFound())) << g.error().Message();
  }

  // Unknown map and the whole database: not found at once.
  for (std::string_view prefix : {"map:other/", "map:"}) {
    auto q = std::make_shared<database::query::Query>(database::query::New(prefix));
    auto it = db->Query(q);
    EXPECT_FALSE(it.has_value()) << prefix;
  }

  auto q = std::make_shared<database::query::Query>(database::query::New("map:main/"));
  auto it = db->Query(q);
  ASSERT_TRUE(it.has_value()) << it.error().Message();
  std::vector<std::string> keys;
  while (auto rec = (*it)->Next.Receive()) keys.push_back((*rec.item)->Key());
  // Checked after the loop has drained the iterator, so an error that ended the feed early would
  // show up here.
  EXPECT_FALSE((*it)->Err());
  EXPECT_EQ(keys, (std::vector<std::string>{"map:main/Ha", "map:main/Hb", "map:main/Hc"}));

  // Writes are refused.
  EXPECT_TRUE(db->Put(MustPin(m_, "Ha")->Export()));
}

// Cancels a query over 40 pins, H00 to H39, after reading a single record. WaitForWorkers can only
// return if the feeding worker gives up while 39 records are still unread by the test; otherwise
// the test hangs.
TEST_F(MapDatabaseTest, QueryCancelled) {
  Builder b("main");
  for (int i = 0; i < 40; ++i) b.Hub(fmt::format("H{:02}", i), {.v4 = fmt::format("1.0.0.{}", i + 1)});
  m_ = b.Build();
  RegisterMap(m_);
  auto db = database::NewInterface();
  auto q = std::make_shared<database::query::Query>(database::query::New("map:main/"));
  auto it = db->Query(q);
  ASSERT_TRUE(it.has_value());
  auto first = (*it)->Next.Receive();
  ASSERT_TRUE(first.ok());
  (*it)->Cancel();
  m_->WaitForWorkers();  // the feeding worker ends
}

TEST_F(MapDatabaseTest, PushesChangedPinsOnce) {
  Builder b("main");
  b.Hub("Ha", {.v4 = "1.0.0.1"});
  b.Hub("Hb", {.v4 = "1.0.0.2"});
  m_ = b.Build();
  RegisterMap(m_);
  auto db = database::NewInterface();
  auto q = std::make_shared<database::query::Query>(database::query::New("map:main/"));
  auto sub = db->Subscribe(q);
  ASSERT_TRUE(sub.has_value());

  // Several changes of one pin before the push send it once.
  auto p = MustPin(m_, "Ha");
  p->markChanged();
  p->markChanged();
  m_->PushPinChanges();
  m_->WaitForWorkers();
  // TryReceive does not wait for a record, so the push must have finished before this line. The
  // second call below proves that the two marks were merged into one record.
  auto got = (*sub)->Feed.TryReceive();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got.item)->Key(), "map:main/Ha");
  EXPECT_FALSE((*sub)->Feed.TryReceive().ok());
  (void)(*sub)->Cancel();
}

}  // namespace
}  // namespace privnet::navigator
