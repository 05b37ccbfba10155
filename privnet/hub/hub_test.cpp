/*
 * Tests hub records from both sides: in memory, for names, obsolescence, lanes, keys, measurements
 * and format checks, and through the StoreTest fixture's database for saving, loading and removal.
 * Many checks compare pointers rather than contents, because whether an object was replaced, kept
 * or shared is part of what the hub promises its readers. The measurements registry lives as long
 * as the process, so tests that share it use hub IDs of their own.
 */
#include "privnet/hub/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/database/database.hpp"
#include "privnet/hub/testutil_test.hpp"

namespace privnet::hub {
namespace {

using namespace std::chrono_literals;
using testutil::StoreTest;

// In this file the fake time reaches the code in two ways: HubObsolete passes it to ObsoleteAt,
// while HubKeys installs fakeNow as the component's clock.
std::atomic<int64_t> fakeNowSec{1'800'000'000};
Clock::time_point fakeNow() { return Clock::time_point(std::chrono::seconds(fakeNowSec.load())); }

// The empty Status is needed for AddLane and RemoveLane, which refuse a hub without one. Info
// stays null, so such a hub would not pass CheckHubFormat as it is.
std::shared_ptr<Hub> newHub(const std::string& id, const std::string& map = "main") {
  auto h = std::make_shared<Hub>();
  h->ID = id;
  h->Map = map;
  h->Status = std::make_shared<Status>();
  return h;
}

TEST(HubNames, DisplayNames) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    std::string want;
  };
  // The cases cover the length limits: 7 bytes of ID give the bare ID even with a name, and 8
  // bytes give the first short ID. An empty name behaves like a missing announcement. A name of 16
  // bytes is kept whole and one of 20 is cut to 16.
  const Case cases[] = {
      {"1234567", "Alpha", "1234567"},
      {"ABCDEFGH", "x", "x ABCD-EFGH"},
      {"Zxy12345678", "", "1234-5678"},
      {"Zxy12345678", std::nullopt, "1234-5678"},
      {"Zxy12345678", "abcdefghijklmnopqrst", "abcdefghijklmnop 1234-5678"},
      {"Zxy12345678", "abcdefghijklmnop", "abcdefghijklmnop 1234-5678"},
  };
  for (const auto& c : cases) {
    auto h = newHub(c.id);
    if (c.name) {
      auto a = std::make_shared<Announcement>();
      a->Name = *c.name;
      h->Info = a;
    }
    EXPECT_EQ(h->Name(), c.want) << c.id;
    EXPECT_EQ(h->String(), "<Hub " + c.want + ">");
  }
}

TEST(HubObsolete, ByLastSeenAndValidity) {
  const auto now = fakeNow();
  const int64_t nowSec = fakeNowSec.load();
  struct Case {
    const char* name;
    std::string version;
    int64_t statusAgo;  // seconds, 0: no status timestamp
    int64_t firstSeenAgo;
    bool invalidInfo;
    bool want;
  };
  const int64_t day = 86400;
  // The 8-day and 10-day cases lie between the two limits of 7 and 30 days, so the outcome there
  // depends on validity alone. A statusAgo of 0 makes the code fall back on FirstSeen, and a
  // firstSeenAgo of -1 leaves that at year 1 as well.
  const Case cases[] = {
      {"offline after 8 days", "offline", 8 * day, 0, false, true},
      {"offline after 6 days", "offline", 6 * day, 0, false, false},
      {"valid after 10 days", "1.0", 10 * day, 0, false, false},
      {"valid after 31 days", "1.0", 31 * day, 0, false, true},
      {"invalid after 8 days", "1.0", 8 * day, 0, true, true},
      {"first seen 29 days ago", "1.0", 0, 29 * day, false, false},
      {"never seen", "1.0", 0, -1, false, true},
  };
  for (const auto& c : cases) {
    auto h = newHub("Zxy12345678");
    auto s = std::make_shared<Status>();
    s->Version = c.version;
    s->Timestamp = c.statusAgo ? nowSec - c.statusAgo : 0;
    h->Status = s;
    if (c.firstSeenAgo >= 0) {
      h->FirstSeen = Time::FromTimePoint(now - std::chrono::seconds(c.firstSeenAgo));
    }
    h->InvalidInfo = c.invalidInfo;
    EXPECT_EQ(h->ObsoleteAt(now), c.want) << c.name;
  }
}

TEST(HubLanes, AddRemoveAndCopyOnWrite) {
  auto h = newHub("Lanes12345678");
  // Taken before the first lane is added; it must still be empty afterwards, because AddLane
  // replaces the status instead of changing it.
  auto before = h->GetStatus();
  ASSERT_FALSE(h->AddLane(Lane{"peerA", 100, 5}));
  ASSERT_FALSE(h->AddLane(Lane{"peerB", 200, 6}));
  EXPECT_EQ(h->AddLane(Lane{"peerA", 1, 1}).Message(), "lane already exists");
  EXPECT_TRUE(before->Lanes.empty());  // readers keep what they got
  auto withTwo = h->GetStatus();
  ASSERT_EQ(withTwo->Lanes.size(), 2u);
  EXPECT_EQ(withTwo->Lanes[1]->String(), "<peerB cap=200 lat=6>");
  ASSERT_TRUE(h->GetLaneTo("peerB"));
  EXPECT_EQ(h->GetLaneTo("peerB")->Capacity, 200);
  EXPECT_FALSE(h->GetLaneTo("peerC"));

  EXPECT_FALSE(h->RemoveLane("peerC"));
  // Compares pointers: removing an unknown peer must not even produce an equal copy.
  EXPECT_EQ(h->GetStatus(), withTwo);  // nothing changed, nothing copied
  ASSERT_FALSE(h->AddLane(Lane{"peerC", 300, 7}));
  // Removing the first of three lanes shows that the others keep their order, B before C, while
  // withTwo, taken earlier, still has its two.
  EXPECT_FALSE(h->RemoveLane("peerA"));
  auto after = h->GetStatus();
  ASSERT_EQ(after->Lanes.size(), 2u);
  EXPECT_EQ(after->Lanes[0]->ID, "peerB");
  EXPECT_EQ(after->Lanes[1]->ID, "peerC");
  EXPECT_EQ(withTwo->Lanes.size(), 2u);

  // This hub is built without newHub so that its Status is null, the one case in which lane
  // changes return ErrMissingInfo; GetLaneTo just finds nothing.
  auto bare = std::make_shared<Hub>();
  bare->ID = "none";
  EXPECT_TRUE(foundation::errors::Is(bare->AddLane(Lane{"x"}), ErrMissingInfo()));
  EXPECT_TRUE(foundation::errors::Is(bare->RemoveLane("x"), ErrMissingInfo()));
  EXPECT_FALSE(bare->GetLaneTo("x"));

  std::vector<std::shared_ptr<Lane>> a{std::make_shared<Lane>(Lane{"p", 1, 2})};
  std::vector<std::shared_ptr<Lane>> b{std::make_shared<Lane>(Lane{"p", 1, 2})};
  EXPECT_TRUE(LanesEqual(a, b));
  b[0]->Latency = 3;
  EXPECT_FALSE(LanesEqual(a, b));
  EXPECT_FALSE(LanesEqual(a, {}));
  EXPECT_FALSE(Equal(static_cast<const Lane*>(nullptr), a[0].get()));
}

TEST(HubKeys, SignetsOfPublishedKeys) {
  SetNowForTesting(fakeNow);
  auto h = newHub("Keys12345678");
  auto s = std::make_shared<Status>();
  // Expired one second before the fake time. GetSignet still returns it below, since a lookup by
  // ID does not consider expiry.
  s->Keys["old"] = std::make_shared<Key>(Key{"ECDH-X25519", {1, 2}, fakeNowSec - 1});
  s->Keys["new"] = std::make_shared<Key>(Key{"ECDH-X25519", {3, 4}, fakeNowSec + 100});
  h->Status = s;
  auto sel = h->SelectSignet();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->ID, "new");
  EXPECT_EQ(sel->Key, (std::vector<uint8_t>{3, 4}));
  EXPECT_TRUE(sel->Public);

  auto got = h->GetSignet("old", true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Scheme, "ECDH-X25519");
  EXPECT_EQ(h->GetSignet("old", false).error(), crypto::ErrSignetNotFound());
  EXPECT_EQ(h->GetSignet("none", true).error(), crypto::ErrSignetNotFound());
  // A status without keys leaves SelectSignet nothing to choose, so it returns null.
  s = std::make_shared<Status>();
  h->Status = s;
  EXPECT_FALSE(h->SelectSignet());
  // The clock is global to the process, so it is restored for the tests that follow.
  SetNowForTesting(nullptr);
}

TEST(HubAnnouncements, EqualAndCopy) {
  Announcement a;
  a.ID = "x";
  a.IPv4 = IP::V4(1, 2, 3, 4);
  a.Transports = {"tcp:17"};
  Announcement b = a;
  b.IPv4 = *IP::Parse("::ffff:1.2.3.4");
  EXPECT_TRUE(Equal(&a, &b));
  b.Transports.push_back("tcp:18");
  EXPECT_FALSE(Equal(&a, &b));
  EXPECT_FALSE(Equal(&a, nullptr));
  auto c = a.Copy();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(Equal(&a, c->get()));
}

TEST(HubMeasurements, SharedValidAndExpired) {
  EXPECT_EQ(Measurements::GetCalculatedCost(nullptr), MaxCalculatedCost);
  EXPECT_EQ(Measurements::GetGeoProximity(nullptr), 0);

  auto m = NewMeasurements();
  // Moves the flag from -1 to 1. The setter below drops it to 0, and nothing later in this test
  // raises it on m again.
  m->check();
  EXPECT_TRUE(m->IsPersisted());
  EXPECT_EQ(m->GetCalculatedCost(), MaxCalculatedCost);
  m->SetLatency(5ms);
  EXPECT_FALSE(m->IsPersisted());
  m->SetCapacity(1000);
  EXPECT_FALSE(m->Valid());  // cost still unmeasured
  // A cost of 0 counts as unmeasured just like the maximum, so latency and capacity alone do not
  // make the measurements valid.
  m->SetCalculatedCost(0);
  EXPECT_FALSE(m->Valid());
  m->SetCalculatedCost(3.5);
  EXPECT_TRUE(m->Valid());
  EXPECT_FALSE(m->Expired(1h));
  auto c = m->Copy();
  // The copy reports persisted although m itself has unsaved changes, because a new instance
  // starts at -1 and Copy calls check on it.
  EXPECT_TRUE(c->IsPersisted());
  EXPECT_EQ(c->GetLatency().first, 5ms);
  EXPECT_TRUE(NewMeasurements()->Expired(1h));  // never measured

  // One instance per hub ID; a later loaded one is dropped.
  auto first = getSharedMeasurements("shared-1", nullptr);
  // Its score of 42 serves as a marker: reading 0 afterwards proves that the instance registered
  // first was kept and no values were merged in.
  auto loaded = std::make_shared<Measurements>();
  loaded->SetGeoProximity(42);
  auto again = getSharedMeasurements("shared-1", loaded);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->GetGeoProximity(), 0);
  // The registry goes by hub ID alone, so two hubs in different maps get the same instance.
  auto h1 = newHub("shared-2", "main");
  auto h2 = newHub("shared-2", "other");
  EXPECT_EQ(h1->GetMeasurements(), h2->GetMeasurements());
}

TEST_F(StoreTest, SaveLoadAndRemove) {
  auto miss = GetHub("main", "nobody");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(foundation::errors::Is(miss.error(), foundation::database::ErrNotFound()));

  auto h = newHub("Stored12345678");
  auto a = std::make_shared<Announcement>();
  a->ID = h->ID;
  a->Name = "Stored";
  a->IPv4 = IP::V4(192, 168, 1, 2);
  a->Transports = {"tcp:17"};
  h->Info = a;
  ASSERT_FALSE(h->AddLane(Lane{"peer", 10, 20}));
  h->GetMeasurements()->SetLatency(7ms);
  // A time with all nine decimal places, to show that saving and loading loses no nanoseconds.
  h->FirstSeen = Time::FromTimePoint(Clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  ASSERT_FALSE(h->Save());
  EXPECT_EQ(h->Key(), "cache:wyr/hubs/main/Stored12345678");

  auto got = GetHub("main", h->ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A different object proves that the hub was decoded from the store and not handed back from
  // memory.
  EXPECT_NE(*got, h);
  // Equal ignores the parsed policies, which the loaded announcement has and a does not.
  EXPECT_TRUE(Equal((*got)->GetInfo().get(), a.get()));
  EXPECT_TRUE(LanesEqual((*got)->GetStatus()->Lanes, h->GetStatus()->Lanes));
  EXPECT_EQ((*got)->FirstSeen, h->FirstSeen);
  // Although the hub is a new object, its measurements come from the registry and so are the very
  // same instance, not the values read back.
  EXPECT_EQ((*got)->GetMeasurements(), h->GetMeasurements());

  // A navigator's hub wins over the database.
  SetNavigatorLookup([&](std::string_view, std::string_view id) -> std::shared_ptr<Hub> {
    return id == h->ID ? h : nullptr;
  });
  EXPECT_EQ(*GetHub("main", h->ID), h);
  // The lambda holds h by reference, so the hook must be gone before h goes out of scope.
  SetNavigatorLookup(nullptr);

  ASSERT_FALSE(SaveHubMsg(h->ID, "main", "announcement", {'J', '{', '}'}));
  // The fixture's storage sees keys without the "cache:" prefix, which names the database.
  EXPECT_TRUE(mem_->Has("wyr/msgs/main/announcement/Stored12345678"));
  ASSERT_FALSE(RemoveHubAndMsgs("main", h->ID));
  // No status message was ever saved, so this removal already meets one missing entry and must
  // still succeed.
  EXPECT_EQ(mem_->Size(), 0u);
  ASSERT_FALSE(RemoveHubAndMsgs("main", h->ID));  // nothing left is no failure
}

TEST_F(StoreTest, LoadRefusesBrokenRecords) {
  auto noInfo = newHub("NoInfo12345678");
  // Save does not check the format, so an incomplete record gets into the store and is refused
  // only on loading.
  ASSERT_FALSE(noInfo->Save());
  auto got = GetHubByKey(noInfo->Key());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "announcement failed format validation: missing");

  auto badName = newHub("BadName12345678");
  auto a = std::make_shared<Announcement>();
  a->ID = badName->ID;
  // The double quotes are what the baseline character set refuses.
  a->Name = "a \"quoted\" name";
  badName->Info = a;
  ASSERT_FALSE(badName->Save());
  got = GetHubByKey(badName->Key());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "announcement failed format validation: field Name contains characters not "
            "permitted by baseline validation");

  // Never stored, so it is not in wrapped form and EnsureHub goes straight to the type check,
  // which fails.
  auto other = std::make_shared<HubMsg>();
  auto wrong = EnsureHub(other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "record not of type *Hub, but *hub.HubMsg");
}

// The checks of a load, on records held in memory: limits refused with the
// load's errors, and policies parsed into a copy, never into an
// announcement others may be reading.
TEST(HubFormat, CheckOfHeldRecords) {
  auto h = newHub("Held12345678");
  auto a = std::make_shared<Announcement>();
  a->ID = h->ID;
  a->Name = "Held";
  // One rule, which must come out as one parsed entry. Entry stays empty, yet it gets a policy
  // object too; otherwise the second check would parse and replace the announcement again.
  a->Exit = {"- *"};
  h->Info = a;
  {
    std::lock_guard g(*h);
    ASSERT_FALSE(CheckHubFormat(*h));
  }
  // The checked copy took the place of a, and a itself must remain without policies, as another
  // thread could be reading it.
  EXPECT_NE(h->Info, a);
  EXPECT_EQ(a->ExitPolicy(), nullptr);
  ASSERT_NE(h->Info->ExitPolicy(), nullptr);
  EXPECT_EQ(h->Info->ExitPolicy()->size(), 1u);
  auto parsed = h->Info;
  {
    std::lock_guard g(*h);
    ASSERT_FALSE(CheckHubFormat(*h));
  }
  EXPECT_EQ(h->Info, parsed);  // parsed already: kept

  struct Case {
    std::string name;
    std::function<void(Announcement&, Status&)> change;
    std::string err;  // empty: passes
  } cases[] = {
      {"255 lanes", [](Announcement&, Status& s) { s.Lanes.resize(255, std::make_shared<Lane>()); },
       ""},
      {"256 lanes",
       [](Announcement&, Status& s) { s.Lanes.resize(256, std::make_shared<Lane>()); },
       "status failed format validation: field Lanes with array/slice length of 256 exceeds max "
       "length of 255"},
      {"a name too long", [](Announcement& a, Status&) { a.Name = std::string(33, 'n'); },
       "announcement failed format validation: field Name with length of 33 exceeds max length "
       "of 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied from the parsed announcement, so both policies are present and the cases run through
    // the branch that checks fields without parsing.
    auto info = std::make_shared<Announcement>(*parsed);
    auto st = std::make_shared<Status>();
    c.change(*info, *st);
    h->Info = info;
    h->Status = st;
    std::lock_guard g(*h);
    Error err = CheckHubFormat(*h);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

}  // namespace
}  // namespace privnet::hub
