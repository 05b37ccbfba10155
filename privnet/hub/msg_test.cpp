/*
 * Checks the sealing, opening and applying of hub messages end to end, against an in-memory store
 * and a fixed clock. Messages start from a base announcement or status, or from raw payload text,
 * are signed through an envelope, may be altered after signing, and then go to ApplyAnnouncement
 * or ApplyStatus, whose error, flags and effect on the hub are compared. A table drives the accept
 * and refuse cases; separate tests cover saving and reloading, repeating a refused message, hub
 * IDs and concurrent readers. The base messages are dated 100 seconds before the clock, so a later
 * message must carry a newer timestamp to be applied.
 */
#include "privnet/hub/msg.hpp"

#include <gtest/gtest.h>

// The case table names only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <functional>
#include <thread>

#include "crypto/letter.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "privnet/hub/testutil_test.hpp"

namespace privnet::hub {
namespace {

using testutil::Identity;
using testutil::NewIdentity;
using testutil::SigningEnvelope;
namespace dsd = foundation::formats::dsd;
namespace errors = foundation::errors;

// The tests' present, in Unix seconds. Timestamps are written relative to it, so the age and clock
// skew cases do not depend on when the tests run.
constexpr int64_t kNow = 1'800'000'000;
Clock::time_point fakeNow() { return Clock::time_point(std::chrono::seconds(kNow)); }

// The valid starting point for announcements. With a timestamp of kNow - 100, the table can place
// a message one second before it, exactly on it, or after it. The address is a private one, which
// matters for the scope cases.
Announcement baseAnnouncement(const Identity& id) {
  Announcement a;
  a.ID = id.id;
  a.Timestamp = kNow - 100;
  a.Name = "Test Hub";
  a.IPv4 = IP::V4(10, 0, 0, 1);
  a.Transports = {"tcp:17"};
  return a;
}

// The valid starting point for statuses, dated like the base announcement. It already holds one
// key and one lane, and the cases that test the 255 limit on keys count that key in.
Status baseStatus() {
  Status s;
  s.Timestamp = kNow - 100;
  s.Version = "1.0.0";
  s.Keys["k1"] = std::make_shared<Key>(Key{"ECDH-X25519", std::vector<uint8_t>(32, 7), kNow + 3600});
  s.Lanes.push_back(std::make_shared<Lane>(Lane{"peer", 1000, 5}));
  return s;
}

// A failed export is recorded as a test failure and yields an empty message instead of ending the
// test here, since a helper that returns a value cannot use the ASSERT macros.
std::vector<uint8_t> mustExport(const Announcement& a, const Identity& id) {
  auto env = SigningEnvelope(id);
  auto b = Export(a, env);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(std::vector<uint8_t>{});
}

std::vector<uint8_t> mustExport(const Status& s, const Identity& id) {
  auto env = SigningEnvelope(id);
  auto b = Export(s, env);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(std::vector<uint8_t>{});
}

// Decodes a sealed message, lets the caller edit the letter and encodes it again without signing
// anew. An edit to signed parts therefore breaks the signature, while the added key seal can be
// changed without touching it.
std::vector<uint8_t> changeLetter(const std::vector<uint8_t>& msg,
                                  const std::function<void(crypto::Letter&)>& change) {
  auto l = crypto::LetterFromDSD(msg);
  EXPECT_TRUE(l.has_value());
  change(*l);
  return l->ToDSD(dsd::JSON).value();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends.
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

class HubMsgTest : public testutil::StoreTest {
 protected:
  // The clock is set after the base fixture is ready. StoreTest::TearDown removes it again, so
  // this class needs no teardown of its own.
  void SetUp() override {
    StoreTest::SetUp();
    SetNowForTesting(fakeNow);
  }
};

TEST_F(HubMsgTest, SignOpenApplyStoreAndLoad) {
  const Identity id = NewIdentity();
  const auto ann = mustExport(baseAnnouncement(id), id);
  const auto st = mustExport(baseStatus(), id);
  ASSERT_GE(ann.size(), 2u);
  // The first byte names the format, 'J' for JSON, and the letter's JSON object follows directly.
  EXPECT_EQ(std::string(ann.begin(), ann.begin() + 2), "J{");
  EXPECT_EQ(std::string(st.begin(), st.begin() + 2), "J{");
  // The key travels outside the signature; a status carries none.
  EXPECT_EQ(crypto::LetterFromDSD(ann)->Keys.size(), 1u);
  EXPECT_TRUE(crypto::LetterFromDSD(st)->Keys.empty());
  // The signature carries the hub ID. This is what lets a message be matched to a stored hub when
  // the caller passes null.
  EXPECT_EQ(crypto::LetterFromDSD(ann)->Signatures[0].ID, id.id);

  // Trust on first use: the hub is new.
  auto r = ApplyAnnouncement(nullptr, ann, "main", ScopeTest, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.hub);
  EXPECT_FALSE(r.known);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.hub->ID, id.id);
  ASSERT_TRUE(r.hub->PublicKey);
  EXPECT_EQ(r.hub->PublicKey->Key, id.publicKey);
  // FirstSeen comes from the injected clock; with the real clock this comparison could not hold.
  EXPECT_EQ(r.hub->FirstSeen, Time::FromTimePoint(fakeNow()));
  EXPECT_FALSE(r.hub->InvalidInfo);
  // The status below is applied with a null hub, so it finds its hub in the store by the signer's
  // ID. Without this Save it would be refused as coming from an unknown hub, because a status has
  // no key to start from.
  ASSERT_FALSE(r.hub->Save());
  ASSERT_FALSE(SaveHubMsg(id.id, "main", MsgTypeAnnouncement, ann));

  // The known key: the status opens against the stored hub.
  auto s = ApplyStatus(nullptr, st, "main", ScopeTest, false);
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_TRUE(s.known);
  EXPECT_TRUE(s.changed);
  ASSERT_TRUE(s.hub->GetStatus());
  EXPECT_EQ(s.hub->GetStatus()->Version, "1.0.0");
  ASSERT_FALSE(s.hub->Save());

  // MemStorage keeps marshalled bytes, so the comparisons below cover what survives storing: the
  // announcement, the lanes, the key bytes and the first-seen time.
  auto loaded = GetHubByKey(MakeHubDBKey("main", id.id));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_TRUE(Equal((*loaded)->GetInfo().get(), r.hub->GetInfo().get()));
  EXPECT_TRUE(LanesEqual((*loaded)->GetStatus()->Lanes, s.hub->GetStatus()->Lanes));
  EXPECT_EQ((*loaded)->GetStatus()->Keys.at("k1")->Key, std::vector<uint8_t>(32, 7));
  EXPECT_EQ((*loaded)->FirstSeen, r.hub->FirstSeen);

  // The stored hub opens the next announcement with its stored key.
  Announcement next = baseAnnouncement(id);
  next.Timestamp = kNow;
  // Two entry rules and no exit rule: the applied announcement must offer a parsed entry policy of
  // size 2, and an exit policy that exists but is empty.
  next.Entry = {"- 10.0.0.0/8", "+ *"};
  auto again = ApplyAnnouncement(nullptr, mustExport(next, id), "main", ScopeTest, false);
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_TRUE(again.known);
  EXPECT_EQ(again.hub->GetInfo()->Timestamp, kNow);
  ASSERT_TRUE(again.hub->GetInfo()->EntryPolicy());
  EXPECT_EQ(again.hub->GetInfo()->EntryPolicy()->size(), 2u);
  EXPECT_TRUE(again.hub->GetInfo()->ExitPolicy()->empty());

  // Self-check: the caller holds the lock; an equal timestamp is applied again.
  again.hub->Lock();
  // The last argument is selfCheck. Without it the same timestamp gives changed = false, as the
  // "equal timestamp" case shows; with it the message is processed again and reports a change.
  auto self = ApplyAnnouncement(again.hub, mustExport(next, id), "main", ScopeTest, true);
  again.hub->Unlock();
  EXPECT_FALSE(self.err);
  EXPECT_TRUE(self.changed);
}

// One row of the table: how to build a message and what applying it must give. The rows use
// designated initializers, which C++ requires in declaration order, so moving a member here breaks
// rows that name it.
struct MsgCase {
  // More than a label: the loop compares it with "61 minutes ahead", "IPv4 missing" and "IPv4
  // changed" to pick extra checks. Renaming one of those rows changes or drops its check without a
  // build error.
  std::string name;
  bool known = true;     // a valid announcement (10.0.0.1) was applied before
  bool status = false;   // the message is a status
  Scope scope = ScopeTest;
  // Edits the base announcement after its timestamp was set to kNow - 50, so a row may override
  // that timestamp. The st member works the same way for statuses.
  std::function<void(Announcement&)> ann;
  std::function<void(Status&)> st;
  // Edits the finished letter, after signing. The second argument is an unrelated identity, for
  // rows that need a foreign key.
  std::function<void(crypto::Letter&, const Identity& other)> letter;
  std::string raw;  // a payload signed as it stands
  std::string err;  // prefix of the error; "{id}" and "{hub}" are replaced
  // Expected ApplyResult::changed. It is true for many refused messages too, because marking the
  // hub's data invalid is itself a change.
  bool changed = true;
  bool invalid = false;  // InvalidInfo / InvalidStatus afterwards
  // Whether the error must match ErrOldData, which sets outdated messages apart from other
  // refusals.
  bool oldData = false;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::vector<MsgCase> msgCases() {
  std::vector<MsgCase> c;
  auto add = [&](MsgCase m) { c.push_back(std::move(m)); };
  // Letters.
  add({.name = "missing key", .known = false,
       .letter = [](crypto::Letter& l, const Identity&) { l.Keys.clear(); },
       .err = "missing key for TOFU of {id}", .changed = false});
  // The seal holds another identity's key. A hub ID is a hash over scheme and key, so this key
  // does not hash to the signer's ID and must not be taken on first use.
  add({.name = "hash mismatch", .known = false,
       .letter = [](crypto::Letter& l, const Identity& o) { l.Keys[0].Value = o.publicKey; },
       .err = "ID integrity of {id} violated with new key", .changed = false});
  // The second seal is a copy of the first, so the refusal rests on the count alone and not on a
  // conflict between keys.
  add({.name = "two keys", .known = false,
       .letter = [](crypto::Letter& l, const Identity&) { l.Keys.push_back(l.Keys[0]); },
       .err = "too many keys (2) for TOFU of {id}", .changed = false});
  // The hub is known here and its key is stored, yet a letter without a signature is still
  // refused.
  add({.name = "zero signatures",
       .letter = [](crypto::Letter& l, const Identity&) { l.Signatures.clear(); },
       .err = "missing signature", .changed = false});
  add({.name = "two signatures",
       .letter = [](crypto::Letter& l, const Identity&) {
         l.Signatures.push_back(l.Signatures[0]);
       },
       .err = "too many signatures (2)", .changed = false});
  add({.name = "signer ID not a labelled hash",
       .letter = [](crypto::Letter& l, const Identity&) { l.Signatures[0].ID = "0OIl"; },
       .err = "invalid signer ID 0OIl: ", .changed = false});
  // One byte of the signed data is replaced while the letter around it stays well formed, so the
  // failure has to come from the signature check.
  add({.name = "changed data",
       .letter = [](crypto::Letter& l, const Identity&) { l.Data.back() = ' '; },
       .err = "failed to verify signature", .changed = false});
  // No hub is passed and none is stored under this fresh ID. Unlike an announcement, a status
  // cannot introduce a hub.
  add({.name = "status of an unknown hub", .known = false, .status = true,
       .err = "hub msg ID {id} unknown (missing announcement)", .changed = false});
  // Timestamps.
  add({.name = "equal timestamp", .ann = [](Announcement& a) { a.Timestamp = kNow - 100; },
       .changed = false});
  // One second older than the applied announcement is an error, while the equal timestamp before
  // it passes quietly without a change. Old data does not mark the hub invalid.
  add({.name = "older timestamp", .ann = [](Announcement& a) { a.Timestamp = kNow - 101; },
       .err = "announcement from {hub} @ ", .changed = false, .oldData = true});
  add({.name = "older status", .status = true,
       .st = [](Status& s) { s.Timestamp = kNow - 101; },
       .err = "status from {hub} @ ", .changed = false, .oldData = true});
  // clockSkewTolerance is one hour: 59 minutes are 3540 seconds and pass, 61 minutes are 3660
  // seconds and are refused in the next case.
  add({.name = "59 minutes ahead", .ann = [](Announcement& a) { a.Timestamp = kNow + 59 * 60; }});
  add({.name = "61 minutes ahead", .ann = [](Announcement& a) { a.Timestamp = kNow + 61 * 60; },
       .err = "announcement from {id} @ ", .invalid = true});
  add({.name = "status 61 minutes ahead", .status = true,
       .st = [](Status& s) { s.Timestamp = kNow + 61 * 60; },
       .err = "status from {id} @ ", .invalid = true});
  // Addresses and scopes.
  add({.name = "IPv4 missing", .ann = [](Announcement& a) { a.IPv4 = IP(); },
       .err = "previously announced IPv4 address missing", .invalid = true});
  add({.name = "IPv4 changed", .ann = [](Announcement& a) { a.IPv4 = IP::V4(10, 0, 0, 2); },
       .err = "IPv4 address changed", .invalid = true});
  add({.name = "IPv6 added", .ann = [](Announcement& a) { a.IPv6 = *IP::Parse("fd00::1"); }});
  // The scope cases use new hubs, so no earlier address takes part and the scope alone decides.
  add({.name = "local scope, global address", .known = false, .scope = ScopeLocal,
       .ann = [](Announcement& a) { a.IPv4 = IP::V4(8, 8, 8, 8); },
       .err = "failed to validate announcement of {hub}: IPv4 scope violation: outside of "
              "local scope",
       .invalid = true});
  add({.name = "local scope, local address", .known = false, .scope = ScopeLocal});
  add({.name = "public scope, local address", .known = false, .scope = ScopePublic,
       .err = "failed to validate announcement of {hub}: IPv4 scope violation: outside of "
              "global scope",
       .invalid = true});
  // The IPv4 address is cleared because the private base address would be refused in public scope,
  // as in the case before.
  add({.name = "public scope, global IPv6", .known = false, .scope = ScopePublic,
       .ann = [](Announcement& a) {
         a.IPv4 = IP();
         a.IPv6 = *IP::Parse("2001:4860::1");
       }});
  // With IPv4 cleared, the refusal must come from the IPv6 address; fd00::1 is a unique local
  // address.
  add({.name = "public scope, local IPv6", .known = false, .scope = ScopePublic,
       .ann = [](Announcement& a) {
         a.IPv4 = IP();
         a.IPv6 = *IP::Parse("fd00::1");
       },
       .err = "failed to validate announcement of {hub}: IPv6 scope violation: outside of "
              "global scope",
       .invalid = true});
  // Even loopback passes in test scope, which is why the other cases can use private addresses
  // without scope errors.
  add({.name = "test scope, any address", .known = false, .scope = ScopeTest,
       .ann = [](Announcement& a) { a.IPv4 = IP::V4(127, 0, 0, 1); }});
  // Limits and characters.
  add({.name = "name of 32", .ann = [](Announcement& a) { a.Name = repeat('n', 32); }});
  // The limit cases come in pairs: the longest accepted value, then one more. Here 32 characters
  // pass and 33 do not.
  add({.name = "name of 33", .ann = [](Announcement& a) { a.Name = repeat('n', 33); },
       .err = "field Name with length of 33 exceeds max length of 32", .invalid = true});
  add({.name = "contact of 255",
       .ann = [](Announcement& a) { a.ContactAddress = repeat('c', 255); }});
  add({.name = "contact of 256",
       .ann = [](Announcement& a) { a.ContactAddress = repeat('c', 256); },
       .err = "field ContactAddress with length of 256 exceeds max length of 255",
       .invalid = true});
  add({.name = "255 hosters",
       .ann = [](Announcement& a) { a.Hosters.assign(255, "h"); }});
  add({.name = "256 hosters",
       .ann = [](Announcement& a) { a.Hosters.assign(256, "h"); },
       .err = "field Hosters with array/slice length of 256 exceeds max length of 255",
       .invalid = true});
  // Letters beyond ASCII are permitted up to a point: é (U+00E9), ¿ (U+00BF) and Ÿ (U+0178) pass,
  // while € (U+20AC) is refused below.
  add({.name = "name with é", .ann = [](Announcement& a) { a.Name = "Café ¿Ÿ"; }});
  add({.name = "name with a double quote", .ann = [](Announcement& a) { a.Name = "a\"b"; },
       .err = "field Name contains characters not permitted by baseline validation",
       .invalid = true});
  add({.name = "name with €", .ann = [](Announcement& a) { a.Name = "5 €"; },
       .err = "field Name contains characters not permitted by baseline validation",
       .invalid = true});
  // The newline sits inside a list element, which shows that the character check looks into the
  // entries of Hosters.
  add({.name = "hoster with a control character",
       .ann = [](Announcement& a) { a.Hosters = {"a\nb"}; },
       .err = "field Hosters contains characters not permitted by baseline validation",
       .invalid = true});
  add({.name = "255 keys", .status = true, .st = [](Status& s) {
         // The base status already holds "k1", so 254 added keys make 255.
         for (int i = 0; i < 254; ++i) {
           s.Keys["x" + std::to_string(i)] = std::make_shared<Key>(Key{"ECDH-X25519", {1}, 0});
         }
       }});
  add({.name = "256 keys", .status = true, .st = [](Status& s) {
         // 255 added keys and "k1" make 256, one over the limit.
         for (int i = 0; i < 255; ++i) {
           s.Keys["x" + std::to_string(i)] = std::make_shared<Key>(Key{"ECDH-X25519", {1}, 0});
         }
       },
       .err = "field Keys with array/slice length of 256 exceeds max length of 255",
       .invalid = true});
  add({.name = "255 lanes", .status = true,
       .st = [](Status& s) {
         // assign replaces the base lane, so the count is exactly 255. The entries share one Lane
         // object, which does not matter for a length check.
         s.Lanes.assign(255, std::make_shared<Lane>(Lane{"p", 1, 1}));
       }});
  add({.name = "256 lanes", .status = true,
       .st = [](Status& s) {
         s.Lanes.assign(256, std::make_shared<Lane>(Lane{"p", 1, 1}));
       },
       .err = "field Lanes with array/slice length of 256 exceeds max length of 255",
       .invalid = true});
  add({.name = "key of 1024", .status = true,
       .st = [](Status& s) { s.Keys["k1"]->Key.assign(1024, 1); }});
  // The limit applies to the bytes of a single key, and the error names the nested field as
  // Keys.Key.
  add({.name = "key of 1025", .status = true,
       .st = [](Status& s) { s.Keys["k1"]->Key.assign(1025, 1); },
       .err = "field Keys.Key with length of 1025 exceeds max length of 1024", .invalid = true});
  // The map key is checked as well as the value; the error calls it Keys#ID.
  add({.name = "key ID with a quote", .status = true,
       .st = [](Status& s) { s.Keys["a'b"] = std::make_shared<Key>(); },
       .err = "field Keys#ID contains characters not permitted by baseline validation",
       .invalid = true});
  add({.name = "version with a semicolon", .status = true,
       .st = [](Status& s) { s.Version = "1;2"; },
       .err = "field Version contains characters not permitted by baseline validation",
       .invalid = true});
  // Written as raw JSON so that the null entry reaches the receiver without passing through
  // Export. The timestamp equals kNow, so it is newer than the base status and not in the future.
  add({.name = "null lane", .status = true,
       .raw = R"(J{"Timestamp":1800000000,"Version":"1","Lanes":[null]})",
       .err = "field Lanes holds a null entry", .invalid = true});
  add({.name = "null key", .status = true,
       .raw = R"(J{"Timestamp":1800000000,"Version":"1","Keys":{"a":null}})",
       .err = "field Keys holds a null entry", .invalid = true});
  // Signed correctly, but the payload does not parse. The empty err accepts whatever message the
  // parser gives, and invalid = true still demands an error.
  add({.name = "status payload not JSON", .status = true, .raw = "Jnope",
       .err = "", .changed = false, .invalid = true});
  // Policies.
  add({.name = "bad entry policy", .ann = [](Announcement& a) { a.Entry = {"x 10.0.0.0/8"}; },
       .err = "failed to parse entry policy: encountered 1 errors, first was: ",
       .invalid = true});
  // One bad rule refuses the announcement even though the rule before it is fine; the error counts
  // just the bad one.
  add({.name = "bad exit policy", .ann = [](Announcement& a) { a.Exit = {"+ *", "x ::1"}; },
       .err = "failed to parse exit policy: encountered 1 errors, first was: ",
       .invalid = true});
  // Transports.
  add({.name = "three transports, two bad",
       .ann = [](Announcement& a) { a.Transports = {"tcp:0", "tcp:17", "//x:1"}; }});
  // In the case before, tcp:17 is left after two bad entries are passed over, and the announcement
  // is accepted. Here port 0 is the sole entry, so nothing usable remains.
  add({.name = "bad transports only",
       .ann = [](Announcement& a) { a.Transports = {"tcp:0"}; },
       .err = "no valid transports present", .invalid = true});
  add({.name = "no transports", .ann = [](Announcement& a) { a.Transports.clear(); },
       .err = "no valid transports present", .invalid = true});
  // Identity.
  add({.name = "announcement of another ID", .ann = [](Announcement& a) { a.ID = "other"; },
       .err = "announcement ID \"other\" mismatches hub ID \"{id}\"", .changed = false,
       .invalid = true});
  return c;
}

TEST_F(HubMsgTest, CasesOfOpeningAndApplying) {
  const Identity other = NewIdentity();
  for (const auto& c : msgCases()) {
    SCOPED_TRACE(c.name);
    // A fresh identity for each row keeps the rows apart, as they share one database and hubs are
    // looked up by ID.
    const Identity id = NewIdentity();
    std::shared_ptr<Hub> hub;
    std::string hubName;
    if (c.known) {
      // The base is applied in test scope whatever scope the row asks for, so a failure here is
      // not the row's own subject.
      auto base = ApplyAnnouncement(nullptr, mustExport(baseAnnouncement(id), id), "main",
                                    ScopeTest, false);
      ASSERT_FALSE(base.err) << base.err.Message();
      hub = base.hub;
      // Set by hand so that the IPv4 rows can observe the verification being withdrawn.
      hub->VerifiedIPs = true;
      // Gives the status rows an earlier status, so there is something to be older than and some
      // content that a refusal must leave in place.
      auto st = ApplyStatus(hub, mustExport(baseStatus(), id), "main", ScopeTest, false);
      ASSERT_FALSE(st.err) << st.err.Message();
      // Taken before the message is applied, because the expected error names the hub as it was
      // known until then.
      hubName = hub->String();
    } else {
      hubName = "<Hub " + getName(id.id, nullptr) + ">";  // a new hub has no announcement yet
    }
    // These pointers are kept across the apply. Later checks read through them to show that
    // applying a message does not edit objects that readers already hold.
    const auto before = hub ? hub->GetInfo() : nullptr;
    const auto beforeStatus = hub ? hub->GetStatus() : nullptr;

    std::vector<uint8_t> msg;
    // Filled in for announcements. The raw rows are statuses, and the check that reads this value
    // skips statuses.
    int64_t msgTimestamp = 0;
    if (!c.raw.empty()) {
      auto env = SigningEnvelope(id);
      // Signs the text as it stands, without a key seal, so malformed payloads still arrive with a
      // valid signature.
      auto b = SignHubMsg(std::vector<uint8_t>(c.raw.begin(), c.raw.end()), env, false);
      ASSERT_TRUE(b.has_value());
      msg = *b;
    } else if (c.status) {
      Status s = baseStatus();
      // 50 seconds newer than the base status, so a row that leaves the timestamp alone is not
      // refused for its age.
      s.Timestamp = kNow - 50;
      if (c.st) c.st(s);
      msg = mustExport(s, id);
    } else {
      Announcement a = baseAnnouncement(id);
      a.Timestamp = kNow - 50;
      if (c.ann) c.ann(a);
      msgTimestamp = a.Timestamp;
      msg = mustExport(a, id);
    }
    // The letter is edited last, on the sealed bytes, whichever way the message was built.
    if (c.letter) {
      msg = changeLetter(msg, [&](crypto::Letter& l) { c.letter(l, other); });
    }

    auto r = c.status ? ApplyStatus(hub, msg, "main", c.scope, false)
                      : ApplyAnnouncement(hub, msg, "main", c.scope, false);
    const std::string want =
        replaceAll(replaceAll(c.err, "{id}", id.id), "{hub}", hubName);
    // A row expects success when it names no error and does not expect invalid data. Otherwise an
    // error must come, and an empty err matches its text whatever it is.
    if (c.err.empty() && !c.invalid) {
      EXPECT_FALSE(r.err) << r.err.Message();
    } else {
      EXPECT_TRUE(r.err);
      EXPECT_TRUE(r.err.Message().starts_with(want)) << r.err.Message() << "\nwant: " << want;
    }
    EXPECT_EQ(errors::Is(r.err, ErrOldData()), c.oldData) << r.err.Message();
    EXPECT_EQ(r.changed, c.changed);
    // A message refused before a hub could be found or made may leave this null, and then there
    // are no flags to check.
    if (!r.hub) continue;
    // The flags are plain members of the hub, so they are read under its lock.
    r.hub->Lock();
    const bool invalid = c.status ? r.hub->InvalidStatus : r.hub->InvalidInfo;
    r.hub->Unlock();
    EXPECT_EQ(invalid, c.invalid);
    if (!hub) continue;
    // A refused message leaves the content; a timestamp from the future is not taken.
    if (r.err && !c.status) {
      auto now = hub->GetInfo();
      EXPECT_EQ(now->Name, before->Name);
      EXPECT_EQ(now->IPv4, before->IPv4);
      const bool raised = r.changed && c.name != "61 minutes ahead";
      EXPECT_EQ(now->Timestamp, raised ? msgTimestamp : before->Timestamp);
      EXPECT_EQ(before->Timestamp, kNow - 100);  // what readers had is unchanged
    }
    if (c.name == "IPv4 missing" || c.name == "IPv4 changed") {
      EXPECT_FALSE(hub->Verified());
    }
    if (r.err && c.status && beforeStatus) {
      EXPECT_EQ(hub->GetStatus()->Version, beforeStatus->Version);
      EXPECT_EQ(beforeStatus->Timestamp, kNow - 100);
    }
  }
}

// Follows one hub through a refused announcement and a repeat of it, then through a letter that
// claims its ID with a foreign key.
TEST_F(HubMsgTest, InvalidAnnouncementThenSameAgain) {
  const Identity id = NewIdentity();
  auto base = ApplyAnnouncement(nullptr, mustExport(baseAnnouncement(id), id), "main",
                                ScopeTest, false);
  ASSERT_FALSE(base.err);
  Announcement bad = baseAnnouncement(id);
  bad.Timestamp = kNow;
  bad.IPv4 = IP::V4(10, 0, 0, 9);
  const auto msg = mustExport(bad, id);
  auto r = ApplyAnnouncement(base.hub, msg, "main", ScopeTest, false);
  EXPECT_EQ(r.err.Message(), "IPv4 address changed");
  // Although refused, the result reports a change, so the caller knows that the hub's record needs
  // saving.
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(base.hub->InvalidInfo);
  // The same message again: unchanged, no error, valid again; the old content
  // with the newer timestamp stays.
  r = ApplyAnnouncement(base.hub, msg, "main", ScopeTest, false);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(base.hub->InvalidInfo);
  EXPECT_EQ(base.hub->GetInfo()->Timestamp, kNow);
  EXPECT_EQ(base.hub->GetInfo()->IPv4, IP::V4(10, 0, 0, 1));

  // A key seal for another known hub's ID does not replace its key.
  const Identity other = NewIdentity();
  // The letter is signed and sealed by the other identity, and just the signer ID is rewritten.
  // The hub already has a key, so the signature is checked against that one and the carried key
  // does not count.
  auto foreign = changeLetter(mustExport(baseAnnouncement(other), other),
                              [&](crypto::Letter& l) { l.Signatures[0].ID = id.id; });
  auto f = ApplyAnnouncement(base.hub, foreign, "main", ScopeTest, false);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(base.hub->PublicKey->Key, id.publicKey);
}

// Needs no database, so it runs without the fixture and starts the crypto component itself.
TEST(HubIDs, VerifyAndTrustStore) {
  crypto::InitComponent();
  // Three bytes are no real Ed25519 key. That is enough here, since the ID is a hash over the
  // bytes and the key is not used for signing.
  const std::vector<uint8_t> key{1, 2, 3};
  const std::string id = testutil::MakeHubID("Ed25519", key);
  EXPECT_TRUE(verifyHubID(id, "Ed25519", key));
  // The scheme is part of the hashed data, so the same key bytes under another scheme have another
  // ID.
  EXPECT_FALSE(verifyHubID(id, "Ed448", key));
  EXPECT_FALSE(verifyHubID(id, "Ed25519", std::vector<uint8_t>{1, 2}));
  // An ID that cannot be decoded counts as a mismatch and gives false.
  EXPECT_FALSE(verifyHubID("not base58 0OIl", "Ed25519", key));

  auto s = std::make_shared<crypto::Signet>();
  s->ID = "a";
  s->Public = true;
  SingleTrustStore store(s);
  EXPECT_EQ(*store.GetSignet("a", true), s);
  // The ID matches but the kind does not: the signet is public, and this call asks for one that is
  // not a recipient.
  EXPECT_EQ(store.GetSignet("a", false).error(), crypto::ErrSignetNotFound());
  EXPECT_EQ(store.GetSignet("b", true).error(), crypto::ErrSignetNotFound());
}

// Readers of a hub's announcement and status while another thread applies
// messages and changes lanes (run under ThreadSanitizer).
TEST_F(HubMsgTest, ReadersWhileApplying) {
  const Identity id = NewIdentity();
  auto base = ApplyAnnouncement(nullptr, mustExport(baseAnnouncement(id), id), "main",
                                ScopeTest, false);
  ASSERT_FALSE(base.err);
  auto hub = base.hub;
  constexpr int kRounds = 40;
  std::vector<std::vector<uint8_t>> anns, sts;
  for (int i = 0; i < kRounds; ++i) {
    Announcement a = baseAnnouncement(id);
    // Timestamps run from kNow - 99 to kNow - 60, each one second newer than the last and all
    // newer than the base, so no round is refused as old.
    a.Timestamp = kNow - 99 + i;
    a.Name = "Hub " + std::to_string(i);
    // Signing is done before the threads start, which keeps the later loop to applying alone and
    // makes overlap with the readers more likely.
    anns.push_back(mustExport(a, id));
    Status s = baseStatus();
    s.Timestamp = kNow - 99 + i;
    sts.push_back(mustExport(s, id));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> seen{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The readers keep these shared pointers and use them without the hub's lock. That works
        // as long as writers replace the objects instead of editing them.
        auto info = hub->GetInfo();
        auto st = hub->GetStatus();
        int64_t n = info->Timestamp + static_cast<int64_t>(info->Name.size());
        // There is no status until the first ApplyStatus below, so early reads can get null.
        if (st) {
          for (const auto& l : st->Lanes) n += l->Capacity;
          n += st->Timestamp;
        }
        (void)hub->GetLaneTo("peer");
        (void)hub->Name();
        // Uses the values that were read, so the reads have a visible result and the final check
        // can tell that a reader ran.
        seen += n > 0;
      }
    });
  }
  std::thread laner([&] {
    // Round 0 asks to remove "extra-1", which was never added. Results are ignored because the
    // order against the applying thread is not fixed.
    for (int i = 0; i < kRounds; ++i) {
      (void)hub->AddLane(Lane{"extra" + std::to_string(i), 1, 1});
      (void)hub->RemoveLane("extra" + std::to_string(i - 1));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto r = ApplyAnnouncement(hub, anns[i], "main", ScopeTest, false);
    EXPECT_FALSE(r.err) << r.err.Message();
    auto s = ApplyStatus(hub, sts[i], "main", ScopeTest, false);
    EXPECT_FALSE(s.err) << s.err.Message();
  }
  // Both writers finish before done is set, so the readers keep reading for as long as anything
  // changes.
  laner.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(hub->GetInfo()->Name, "Hub " + std::to_string(kRounds - 1));
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace privnet::hub
