/*
 * Takes one identity through days of key rotation by moving a replaced clock, and checks what the
 * hub record, the export cache and the database hold after each step. The fixture installs role,
 * clock and random source before it creates the identity, so times and key IDs follow from T0 and
 * the script. Signed messages are read back through statusOf and storedStatus rather than trusted
 * from the return value alone. The last two tests need no fixture and cover the module and the
 * node control helpers. The public hub options live as long as the process, so the test that
 * changes them puts the name back at its end.
 */
#include "privnet/cabin/identity.hpp"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/letter.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/structs/serial.hpp"
#include "foundation/utils/base64.hpp"
#include "privnet/cabin/publichub.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/hub/msg.hpp"
#include "privnet/hub/testutil_test.hpp"

namespace privnet::cabin {
namespace {

namespace database = foundation::database;
namespace config = foundation::config;
namespace dsd = foundation::formats::dsd;
namespace structs = foundation::structs;
namespace utils = foundation::utils;
using namespace std::chrono_literals;
using hub::Clock;

// A whole second, so converting T0 plus whole hours and seconds to Unix time loses nothing.
const Clock::time_point T0 = Clock::time_point(std::chrono::seconds(1'600'000'000));

int64_t unix(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Encodes bytes the way createExchKey does, so a test can predict the ID a scripted draw leads to:
// 1, 2, 3 gives "AQID".
std::string keyID(const std::vector<uint8_t>& b) {
  return utils::Base64Encode(std::span<const uint8_t>(b), utils::Base64Encoding::kRawURL);
}

// Hands out scripted bytes first, then those of a counter.
struct ScriptedRandom {
  // Shared with the function that Func returns, so a test can push more bytes after the random
  // source has been installed.
  std::shared_ptr<std::deque<std::vector<uint8_t>>> next =
      std::make_shared<std::deque<std::vector<uint8_t>>>();
  nodectl::ScopedRandom::Func Func() {
    auto q = next;
    // Held by pointer so that copies of the returned function go on counting together. Three-byte
    // draws start with 00 00 10, then 01 00 10 (hex, low byte first), so consecutive unscripted
    // IDs differ.
    auto counter = std::make_shared<uint32_t>(0x100000);
    return [q, counter](size_t n) -> Result<std::vector<uint8_t>> {
      // A scripted entry is returned whole, whatever n is, so it must have the length the caller
      // asks for: three bytes for a key ID.
      if (!q->empty()) {
        auto b = q->front();
        q->pop_front();
        return b;
      }
      uint32_t c = (*counter)++;
      std::vector<uint8_t> b(n);
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(c >> (8 * (i % 4)));
      return b;
    };
  }
};

class IdentityTest : public hub::testutil::StoreTest {
 protected:
  // The replacements go in before the identity is created, so nothing it does can see the real
  // clock or unscripted random bytes of this source.
  void SetUp() override {
    StoreTest::SetUp();
    nodectl::Role r;
    r.mainMapScope = hub::ScopeTest;
    role_.emplace(r);
    clock_.emplace(T0);
    random_.emplace(script_.Func());
    auto id = nodectl::NewIdentity();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ident_ = *id;
  }
  // Undoes the replacements in the reverse order of SetUp, and before the store they were set up
  // on goes away.
  void TearDown() override {
    random_.reset();
    clock_.reset();
    role_.reset();
    StoreTest::TearDown();
  }

  // The status a signed message of the identity carries.
  hub::Status statusOf(const std::vector<uint8_t>& msg) {
    hub::Status s;
    auto opened = hub::OpenHubMsg(ident_->Hub, msg, "main", false);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_FALSE(opened.err) << opened.err.Message();
    auto serial = structs::Serial::Of(s);
    EXPECT_FALSE(dsd::Load(opened.payload, serial).err);
    return s;
  }

  // The stored own status message.
  std::shared_ptr<hub::HubMsg> storedStatus() {
    auto r = database::NewInterface()->Get(hub::MakeHubMsgDBKey("main", "status", ident_->ID));
    // Null when nothing is stored, so callers have to check the result before they read from it.
    if (!r) return nullptr;
    auto m = std::make_shared<hub::HubMsg>();
    EXPECT_FALSE(database::record::Unwrap(**r, *m));
    return m;
  }

  // Gives neither lanes nor load, so only the version and the exchange keys can cause a change.
  Result<bool> maintain(bool selfCheck = false) {
    return ident_->MaintainStatus(std::nullopt, std::nullopt, selfCheck);
  }

  // Optionals, so that TearDown can end each replacement at a chosen point and a test can swap the
  // random source with emplace.
  std::optional<nodectl::ScopedRole> role_;
  std::optional<nodectl::ScopedClock> clock_;
  ScriptedRandom script_;
  std::optional<nodectl::ScopedRandom> random_;
  std::shared_ptr<Identity> ident_;
};

// Follows one key from creation to its replacement and checks each place a status ends up in: the
// hub, the export cache and the database.
TEST_F(IdentityTest, KeyRotationAndMessages) {
  auto changed = maintain();
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_TRUE(*changed);

  auto st = ident_->Hub->GetStatus();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Keys.size(), 1u);
  const std::string first = st->Keys.begin()->first;
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(st->Keys.begin()->second->Scheme, "ECDH-X25519");
  // The key lives 48 hours, so with T0 at 1600000000 this is 1600172800.
  EXPECT_EQ(st->Keys.begin()->second->Expires, unix(T0 + validFor));
  EXPECT_EQ(st->Version, foundation::info::Version());
  EXPECT_EQ(st->Timestamp, unix(T0));
  ASSERT_EQ(ident_->ExchKeys.size(), 1u);
  EXPECT_EQ(ident_->ExchKeys.begin()->first, first);

  // Signed, applied, cached and stored.
  auto exported = ident_->ExportStatus();
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(statusOf(*exported).Timestamp, unix(T0));
  auto stored = storedStatus();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Data, *exported);
  EXPECT_EQ(stored->Received, unix(T0));

  // Within 24 hours nothing changes and nothing is sent.
  clock_->Step(23h);
  changed = maintain();
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(*ident_->ExportStatus(), *exported);
  EXPECT_EQ(storedStatus()->Received, unix(T0));
  // Compares pointers: the hub still holds the very same status object, so nothing was applied in
  // between.
  EXPECT_EQ(ident_->Hub->GetStatus(), st);

  // Self-check issues and applies a message with the old timestamp.
  changed = maintain(true);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_FALSE(*changed);
  auto again = ident_->ExportStatus();
  // The bytes differ although the status in them is unchanged, which shows that a new message was
  // made and not the cached one returned.
  EXPECT_NE(*again, *exported);
  EXPECT_EQ(statusOf(*again).Timestamp, unix(T0));
  EXPECT_EQ(storedStatus()->Data, *again);
  EXPECT_EQ(ident_->Hub->GetStatus()->Timestamp, unix(T0));

  // 24 hours and a second after the first key: a second key, and only it
  // is published.
  clock_->Set(T0 + renewBeforeExpiry + 1s);
  changed = maintain();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ident_->ExchKeys.size(), 2u);
  st = ident_->Hub->GetStatus();
  ASSERT_EQ(st->Keys.size(), 1u);
  EXPECT_NE(st->Keys.begin()->first, first);
  // The new key counts its 48 hours from its own creation, so it ends 72 hours and a second after
  // T0.
  EXPECT_EQ(st->Keys.begin()->second->Expires, unix(T0 + renewBeforeExpiry + 1s + validFor));
  EXPECT_EQ(st->Timestamp, unix(T0 + renewBeforeExpiry + 1s));
  EXPECT_EQ(statusOf(*ident_->ExportStatus()).Keys.begin()->first, st->Keys.begin()->first);

  // The superseded key still opens letters until it expires.
  EXPECT_TRUE(ident_->GetSignet(first, false).has_value());
}

TEST_F(IdentityTest, GetSignetServesOnlyValidPrivateKeys) {
  ASSERT_TRUE(maintain().has_value());
  const std::string id = ident_->ExchKeys.begin()->first;
  // What a crane's session is handed.
  std::shared_ptr<crypto::TrustStore> store = ident_;

  auto got = store->GetSignet(id, false);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE((*got)->Public);
  EXPECT_EQ((*got)->ID, id);
  EXPECT_NE((*got)->PrivateKey(), nullptr);

  struct Case {
    std::string name;
    Clock::time_point at;
    std::string id;
    bool recipient;
    std::string err;  // empty: served
  };
  // Maintenance does not run between the cases, so no key is burned and the last refusal comes
  // from the time check alone. The recipient case uses an ID that exists, so only the flag can
  // cause its error. At exactly T0 plus 48 hours the key is still served, as the comparison is
  // strict.
  const Case cases[] = {
      {"recipient", T0, id, true, "cabin.Identity only serves private keys"},
      {"unknown", T0, "zzzz", false, "the requested key does not exist"},
      {"at expiry", T0 + validFor, id, false, ""},
      {"a second past expiry", T0 + validFor + 1s, id, false, "the requested key has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(c.at);
    auto r = store->GetSignet(c.id, c.recipient);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Walks one ID through its whole life, counted from T0: expiry at 48 hours, burning after 60,
// release after 384, with a step exactly on each limit and one beyond it.
TEST_F(IdentityTest, BurnedKeyLosesPrivateHalfAndForgottenKeyFreesItsID) {
  const auto idBytes = bytes({1, 2, 3});
  const std::string id = keyID(idBytes);
  script_.next->push_back(idBytes);
  ASSERT_TRUE(maintain().has_value());
  ASSERT_TRUE(ident_->ExchKeys.contains(id));
  // A second reference to the signet, kept so that the burn can be observed after the entry has
  // dropped its own pointer.
  auto signet = ident_->ExchKeys[id]->key;
  ASSERT_TRUE(signet);

  // A shared key with some peer, before and after the burn.
  auto tool = crypto::tools::Get("ECDH-X25519");
  ASSERT_TRUE(tool.has_value());
  auto peer = crypto::NewSignetBase(*tool);
  ASSERT_FALSE(peer->GenerateKey());
  auto shared = (*tool)->StaticLogic->MakeSharedKey(*signet, *peer);
  ASSERT_TRUE(shared.has_value());

  // The next draw repeats the used ID: it is skipped.
  clock_->Set(T0 + renewBeforeExpiry + 1s);
  // The first draw yields the ID already in use, so createExchKey has to draw again and gets its
  // ID from the counter.
  script_.next->push_back(idBytes);
  ASSERT_TRUE(maintain().has_value());
  EXPECT_EQ(ident_->ExchKeys.size(), 2u);

  const Clock::time_point expires = T0 + validFor;
  // Exactly 60 hours after T0. The private half must still be there, since burning starts only
  // past the limit.
  clock_->Set(expires + burnAfter);
  ASSERT_TRUE(maintain().has_value());
  EXPECT_TRUE(ident_->ExchKeys[id]->key) << "burned too early";

  clock_->Set(expires + burnAfter + 1s);
  ASSERT_TRUE(maintain().has_value());
  ASSERT_TRUE(ident_->ExchKeys.contains(id));
  EXPECT_FALSE(ident_->ExchKeys[id]->key);
  auto after = (*tool)->StaticLogic->MakeSharedKey(*signet, *peer);
  // A burned key may make the exchange fail or yield another secret; both pass. Only the same
  // secret as before would show that the key material is still there.
  EXPECT_FALSE(after.has_value() && *after == *shared) << "key material survived the burn";
  auto r = ident_->GetSignet(id, false);
  ASSERT_FALSE(r.has_value());
  // Expired and not unknown: the entry outlives its private half.
  EXPECT_EQ(r.error().Message(), "the requested key has expired");

  // At reuseAfter the ID is still taken: a new key (all others expired
  // too) skips it.
  clock_->Set(expires + reuseAfter);
  script_.next->push_back(idBytes);
  ASSERT_TRUE(maintain().has_value());
  // An empty script shows that the used ID really was drawn again and turned down; without this
  // the test could pass with no draw at all.
  EXPECT_TRUE(script_.next->empty());
  ASSERT_TRUE(ident_->ExchKeys.contains(id));
  EXPECT_FALSE(ident_->ExchKeys[id]->key);

  // Later the entry is forgotten and its ID can be handed out again.
  clock_->Set(expires + reuseAfter + renewBeforeExpiry + 1s);
  script_.next->push_back(idBytes);
  ASSERT_TRUE(maintain().has_value());
  ASSERT_TRUE(ident_->ExchKeys.contains(id));
  // The creation time tells the new entry apart from the old one under the same ID.
  EXPECT_EQ(ident_->ExchKeys[id]->Created, hub::Time::FromTimePoint(clock_->Now()));
  EXPECT_TRUE(ident_->ExchKeys[id]->key);
  EXPECT_TRUE(ident_->GetSignet(id, false).has_value());
  EXPECT_EQ(ident_->Hub->GetStatus()->Keys.begin()->first, id);
}

// Makes key creation fail in two ways and checks that neither leaves a trace in the status or
// among the keys.
TEST_F(IdentityTest, KeyIDFailures) {
  // Every draw hits the one used ID.
  const auto idBytes = bytes({9, 9, 9});
  script_.next->push_back(idBytes);
  ASSERT_TRUE(maintain().has_value());
  // Returns the used ID forever, so createExchKey goes through all of its 1000000 attempts before
  // it gives up.
  random_.emplace([idBytes](size_t) -> Result<std::vector<uint8_t>> { return idBytes; });
  clock_->Set(T0 + renewBeforeExpiry + 1s);
  auto before = ident_->Hub->GetStatus();
  auto r = maintain();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to maintain keys: failed to create ECDH-X25519 exchange key: unable to find "
            "available exchange key ID");
  // The same status object as before: the error came before anything was applied.
  EXPECT_EQ(ident_->Hub->GetStatus(), before);

  random_.emplace([](size_t) -> Result<std::vector<uint8_t>> {
    return foundation::errors::Unexpected(foundation::errors::New("no entropy"));
  });
  r = maintain();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to maintain keys: failed to create ECDH-X25519 exchange key: failed to get "
            "random data for key ID: no entropy");
  // Only the first key is left; no failed attempt added an entry.
  EXPECT_EQ(ident_->ExchKeys.size(), 1u);
}

// Cranes read keys and exports on their own threads while the node
// maintains the status.
TEST_F(IdentityTest, CranesReadWhileTheNodeMaintains) {
  // One run before the thread starts, so that there is a key to ask for and an export to read from
  // the first loop on.
  ASSERT_TRUE(maintain().has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread crane([&] {
    while (!stop.load()) {
      auto st = ident_->Hub->GetStatus();
      for (const auto& [id, k] : st->Keys) {
        // Counted and not asserted, because the clock may jump between reading the status and
        // asking for the key: two steps carry a fresh key past its 48 hours.
        if (ident_->GetSignet(id, false).has_value()) served.fetch_add(1);
      }
      // This must succeed every time, since maintenance replaces the cached message but never
      // clears it.
      EXPECT_TRUE(ident_->ExportStatus().has_value());
    }
  });
  // At least 30 rounds, and on until the crane has been served (its thread
  // may start late on a busy machine).
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < 30 || (served.load() == 0 && std::chrono::steady_clock::now() < giveUp);
       ++i) {
    // Each step passes the renewal window, so every round has to make a key. An entry lasts 384
    // hours, and 16 steps come to 384 hours and 16 seconds; entries 0 to 15 steps old remain, the
    // 16 allowed at the end.
    clock_->Step(renewBeforeExpiry + 1s);
    auto r = maintain();
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      // Leaves the loop and not the test, so that the thread is still stopped and joined.
      // Destroying a joinable std::thread would end the whole program.
      break;
    }
    EXPECT_TRUE(*r);
  }
  stop.store(true);
  crane.join();
  EXPECT_GT(served.load(), 0);
  // Keys older than reuseAfter are gone.
  EXPECT_LE(ident_->ExchKeys.size(), 16u);
}

// A status without keys gets the current key published even when no key
// is due (the own hub's status was replaced, the keys were kept).
TEST_F(IdentityTest, StatusWithoutKeysGetsTheCurrentKey) {
  ASSERT_TRUE(maintain().has_value());
  const std::string id = ident_->ExchKeys.begin()->first;
  {
    // Guards the swap of the status pointer and is released at the end of the block, before
    // maintain takes the same lock.
    std::lock_guard<hub::Hub> g(*ident_->Hub);
    auto bare = std::make_shared<hub::Status>();
    // Same version and timestamp as before, so the missing keys are the one difference that
    // maintenance can find.
    bare->Version = foundation::info::Version();
    bare->Timestamp = unix(T0);
    ident_->Hub->Status = bare;
  }
  // The key still has 47 hours left, so none is created; the later timestamp comes from publishing
  // the existing one.
  clock_->Step(1h);
  auto r = maintain();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ident_->ExchKeys.size(), 1u);
  auto st = ident_->Hub->GetStatus();
  ASSERT_EQ(st->Keys.size(), 1u);
  EXPECT_EQ(st->Keys.begin()->first, id);
  EXPECT_EQ(st->Timestamp, unix(T0 + 1h));
}

// Both caches start empty, and an empty cache is an error instead of an empty message.
TEST_F(IdentityTest, ExportsBeforeFirstMaintenance) {
  auto s = ident_->ExportStatus();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "status not exported");
  auto a = ident_->ExportAnnouncement();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "announcement not exported");
}

TEST_F(IdentityTest, LanesLoadAndOfflineStatus) {
  // Makes a new object on each call, so the step with the same lanes passes only if lanes are
  // compared by content and not by pointer.
  auto lane = [](std::string id, int64_t cap) {
    auto l = std::make_shared<hub::Lane>();
    l->ID = std::move(id);
    l->Capacity = cap;
    l->Latency = 1000;
    return l;
  };
  std::vector<std::shared_ptr<hub::Lane>> two = {lane("peer-a", 10), lane("peer-b", 20)};
  auto r = ident_->MaintainStatus(two, 5, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ident_->Hub->GetStatus()->Lanes.size(), 2u);
  EXPECT_EQ(ident_->Hub->GetStatus()->Load, 5);

  struct Step {
    std::string name;
    std::optional<std::vector<std::shared_ptr<hub::Lane>>> lanes;
    std::optional<int64_t> load;
    bool changed;
    size_t lanesAfter;
    int64_t loadAfter;
  };
  // The steps build on each other: each expects the lanes and load its predecessor left behind. No
  // value leaves a field alone, while an empty list clears the lanes, which is why the last step
  // ends with 0 lanes and still a load of 6.
  const Step steps[] = {
      {"nothing given", std::nullopt, std::nullopt, false, 2, 5},
      {"same lanes and load", std::vector{lane("peer-a", 10), lane("peer-b", 20)}, 5, false, 2, 5},
      {"other capacity", std::vector{lane("peer-a", 10), lane("peer-b", 21)}, std::nullopt, true,
       2, 5},
      {"other load", std::nullopt, 6, true, 2, 6},
      {"empty list replaces", std::vector<std::shared_ptr<hub::Lane>>{}, std::nullopt, true, 0, 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock_->Step(1s);
    auto got = ident_->MaintainStatus(s.lanes, s.load, false);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, s.changed);
    auto st = ident_->Hub->GetStatus();
    EXPECT_EQ(st->Lanes.size(), s.lanesAfter);
    EXPECT_EQ(st->Load, s.loadAfter);
    // The message and the hub's status must carry the same time, also after a step that changed
    // nothing and issued nothing.
    EXPECT_EQ(statusOf(*ident_->ExportStatus()).Timestamp, st->Timestamp);
  }

  // The offline status is signed and returned only.
  auto own = ident_->Hub->GetStatus();
  auto cached = *ident_->ExportStatus();
  auto storedBefore = storedStatus()->Data;
  clock_->Step(1s);
  auto off = ident_->MakeOfflineStatus();
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  auto s = statusOf(*off);
  EXPECT_EQ(s.Version, "offline");
  EXPECT_TRUE(s.Keys.empty());
  EXPECT_TRUE(s.Lanes.empty());
  EXPECT_EQ(s.Timestamp, unix(clock_->Now()));
  EXPECT_EQ(ident_->Hub->GetStatus(), own);
  EXPECT_EQ(*ident_->ExportStatus(), cached);
  EXPECT_EQ(storedStatus()->Data, storedBefore);

  // A peer that knows the hub accepts it.
  auto peer = std::make_shared<hub::Hub>();
  peer->ID = ident_->ID;
  peer->Map = "main";
  peer->PublicKey = ident_->Hub->PublicKey;
  auto applied = hub::ApplyStatus(peer, *off, "main", hub::ScopeTest, false);
  EXPECT_FALSE(applied.err) << applied.err.Message();
  EXPECT_EQ(peer->GetStatus()->Version, "offline");
}

// The letter names its signer by hub ID but brings no key along, so a receiver must already know
// the hub's public key.
TEST_F(IdentityTest, SignHubMsgCarriesNoKey) {
  const std::string payload = "J{}";
  auto msg = ident_->SignHubMsg(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  auto letter = crypto::LetterFromDSD(*msg);
  ASSERT_TRUE(letter.has_value());
  EXPECT_TRUE(letter->Keys.empty());
  ASSERT_EQ(letter->Signatures.size(), 1u);
  EXPECT_EQ(letter->Signatures[0].ID, ident_->ID);
}

// The public hub options exist once per process; the option tests of this
// binary run before this one.
void ensurePublicHubOptions() {
  // Returns early when the options are already registered. Otherwise they get a fixed host name
  // and no addresses, so the result does not depend on the machine that runs the test.
  if (config::GetOption(publicCfgOptionNameKey).has_value()) return;
  config::InitComponent();
  SetDefaultSourcesForTesting(
      [] { return std::optional<std::string>("hub-host"); },
      [] { return Result<firewall::netenv::AssignedAddresses>(firewall::netenv::AssignedAddresses{}); });
  ASSERT_FALSE(prepPublicHubConfig());
}

TEST_F(IdentityTest, AnnouncementFollowsTheOptions) {
  nodectl::Role r;
  r.publicHub = true;
  r.mainMapScope = hub::ScopeTest;
  // Replaces the fixture's role, since the announcement is only built on a public hub. The
  // fixture's scoped role restores the earlier one in TearDown.
  nodectl::SetRole(r);
  ensurePublicHubOptions();
  ASSERT_FALSE(config::SetConfigOption(publicCfgOptionNameKey, config::Value("first")));

  auto changed = ident_->MaintainAnnouncement(false);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_TRUE(*changed);
  auto info = ident_->Hub->GetInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ID, ident_->ID);
  EXPECT_EQ(info->Name, "first");
  EXPECT_EQ(info->Timestamp, unix(T0));
  auto exported = ident_->ExportAnnouncement();
  ASSERT_TRUE(exported.has_value());
  auto stored = database::NewInterface()->Get(
      hub::MakeHubMsgDBKey("main", "announcement", ident_->ID));
  ASSERT_TRUE(stored.has_value());

  // A peer that never saw the hub takes it on first use.
  auto applied = hub::ApplyAnnouncement(nullptr, *exported, "other", hub::ScopeTest, false);
  ASSERT_FALSE(applied.err) << applied.err.Message();
  EXPECT_EQ(applied.hub->ID, ident_->ID);

  // An hour passes with the same options. The candidate takes over the old timestamp, so time
  // alone does not count as a change.
  clock_->Step(1h);
  changed = ident_->MaintainAnnouncement(false);
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(*ident_->ExportAnnouncement(), *exported);

  // Only the name changes: a new announcement with a new timestamp.
  ASSERT_FALSE(config::SetConfigOption(publicCfgOptionNameKey, config::Value("second")));
  changed = ident_->MaintainAnnouncement(false);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ident_->Hub->GetInfo()->Name, "second");
  // Stamped with the hour at which the change was noticed, 1600003600.
  EXPECT_EQ(ident_->Hub->GetInfo()->Timestamp, unix(T0 + 1h));
  EXPECT_NE(*ident_->ExportAnnouncement(), *exported);

  // An announcement that fails validation leaves the hub as it was.
  ASSERT_FALSE(config::SetConfigOption(publicCfgOptionNameKey,
                                       config::Value("a name far longer than thirty-two bytes")));
  clock_->Step(1s);
  // The name has 39 bytes. The option accepts it, so the error can only come from applying the
  // message, and the hub keeps its previous announcement.
  changed = ident_->MaintainAnnouncement(false);
  ASSERT_FALSE(changed.has_value());
  // Searching from position 0 makes this a prefix check; the rest of the message comes from the
  // hub code.
  EXPECT_EQ(changed.error().Message().rfind("failed to apply new announcement: ", 0), 0u)
      << changed.error().Message();
  EXPECT_EQ(ident_->Hub->GetInfo()->Name, "second");
  // The option outlives this test, so a valid name is put back for the tests that follow.
  ASSERT_FALSE(config::SetConfigOption(publicCfgOptionNameKey, config::Value("hub-host")));
}

// The identity is written as a secret record into the file storage.
TEST_F(IdentityTest, SaveStoresASecretRecord) {
  // The identity made by the fixture has no record key, so Save stops before it reaches the
  // database.
  EXPECT_EQ(ident_->Save().Message(), "no key set");

  foundation::database::storage::bbolt::InitComponent();
  auto db = std::make_shared<database::Database>();
  db->Name = "core";
  db->Description = "test core";
  db->StorageType = foundation::database::storage::bbolt::kStorageType;
  ASSERT_TRUE(database::Register(db).has_value());

  auto id = nodectl::NewIdentity({.recordKey = "core:wyr/identity/main"});
  ASSERT_TRUE(id.has_value());
  ident_ = *id;
  // Maintained before saving, so that the record holds an exchange key whose stored form can be
  // checked below.
  ASSERT_TRUE(maintain().has_value());
  ASSERT_FALSE(ident_->Save());

  // Not for the database API's default client, neither read nor listed.
  const std::string key = "core:wyr/identity/main";
  auto denied = database::NewInterface()->Get(key);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(foundation::errors::Is(denied.error(), database::ErrPermissionDenied()));
  auto it = database::NewInterface()->Query(
      std::make_shared<database::query::Query>(database::query::New("core:wyr/")));
  // The query itself succeeds; the secret record is left out of its results without an error.
  ASSERT_TRUE(it.has_value());
  int listed = 0;
  while (auto rec = (*it)->Next.Receive()) ++listed;
  EXPECT_EQ(listed, 0);

  // The same read as the denied one, now with the options of an internal client, so access and not
  // a missing record made the difference.
  database::Options internal;
  internal.Local = true;
  internal.Internal = true;
  auto got = database::NewInterface(internal)->Get(key);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE((*got)->GetMeta()->IsSecret());
  Identity back;
  (*got)->Lock();
  ASSERT_FALSE(database::record::Unwrap(**got, back));
  (*got)->Unlock();
  EXPECT_EQ(back.ID, ident_->ID);
  ASSERT_TRUE(back.Signet);
  // The signing key is stored with its private half, which is the reason the record has to be
  // secret.
  EXPECT_FALSE(back.Signet->Key.empty());
  EXPECT_FALSE(back.Signet->Public);
  ASSERT_TRUE(back.Hub);
  EXPECT_EQ(back.Hub->ID, ident_->ID);
  ASSERT_EQ(back.ExchKeys.size(), 1u);
  const auto& [kid, k] = *back.ExchKeys.begin();
  EXPECT_TRUE(ident_->ExchKeys.contains(kid));
  // The expiry survives the round trip while the private half does not, so a restarted node has to
  // make a new key.
  EXPECT_EQ(k->Expires, ident_->ExchKeys[kid]->Expires);
  EXPECT_FALSE(k->key) << "private exchange keys are not stored";

  // The file is the owner's only.
  bool found = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    if (e.path().filename() != "db.bbolt") continue;
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    // The mask keeps only the permission bits; 0600 lets the owner read and write and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    found = true;
  }
  // Without this, a storage that wrote no file of that name would pass, as the loop would have
  // checked nothing.
  EXPECT_TRUE(found);
}

TEST(CabinModule, RegistersAndPrepares) {
  InitComponent();
  // Called twice on purpose: a repeated registration must do no harm.
  InitComponent();
  EXPECT_NE(foundation::modules::Default().GetModule("cabin"), nullptr);
  nodectl::ScopedRole role(nodectl::Role{});
  EXPECT_FALSE(prepModule());
  ASSERT_EQ(providedExchKeySchemes().size(), 1u);
  EXPECT_EQ(providedExchKeySchemes()[0].Name, "ECDH-X25519");
  EXPECT_EQ(providedExchKeySchemes()[0].SecurityLevel, 128);
}

TEST(NodeControl, IdentityFactoryDerivesTheHubID) {
  // There is no fixture here, so the crypto module has to be set up before an identity can be
  // made.
  crypto::InitComponent();
  auto id = nodectl::NewIdentity({.map = "test-map"});
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto& i = **id;
  EXPECT_EQ(i.ID, i.Hub->ID);
  EXPECT_EQ(i.Signet->ID, i.ID);
  EXPECT_EQ(i.Hub->Map, "test-map");
  ASSERT_TRUE(i.Hub->PublicKey);
  EXPECT_TRUE(i.Hub->PublicKey->Public);
  // The ID must match the scheme and public key, so a generated identity is held to the same rule
  // as a real hub.
  EXPECT_TRUE(hub::verifyHubID(i.ID, i.Hub->PublicKey->Scheme, i.Hub->PublicKey->Key));
  EXPECT_FALSE(i.KeyIsSet());

  // Recorded and not assumed, so the checks after the scope hold whatever role was active before.
  const nodectl::Role before = nodectl::CurrentRole();
  nodectl::Role r;
  r.publicHub = true;
  r.hubHasIPv6 = true;
  r.mainMapName = "other";
  r.mainMapScope = hub::ScopeLocal;
  {
    nodectl::ScopedRole scoped(r);
    EXPECT_TRUE(conf::PublicHub());
    EXPECT_TRUE(conf::HubHasIPv6());
    EXPECT_FALSE(conf::HubHasIPv4());
    EXPECT_EQ(conf::MainMapName(), "other");
    EXPECT_EQ(conf::MainMapScope(), hub::ScopeLocal);
  }
  EXPECT_EQ(conf::PublicHub(), before.publicHub);
  EXPECT_EQ(conf::HubHasIPv6(), before.hubHasIPv6);
  EXPECT_EQ(conf::MainMapName(), before.mainMapName);
  EXPECT_EQ(conf::MainMapScope(), before.mainMapScope);

  {
    nodectl::ScopedClock clock(T0);
    clock.Step(24h + 1s);
    EXPECT_EQ(hub::Now(), T0 + 24h + 1s);
  }
  // T0 lies more than a year back, so this can only hold once the replaced clock is gone.
  EXPECT_GT(hub::Now(), T0 + std::chrono::hours(24 * 365)) << "real clock restored";
}

}  // namespace
}  // namespace privnet::cabin
