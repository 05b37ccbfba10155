/*
 * Exercises how an envelope resolves its suite and turns bare signet references into usable
 * signets, using a recording trust store and password hooks. A typical test fills Secrets, Senders
 * and Recipients, calls LoadSuite, then PrepareSignets, and checks the store calls, the replaced
 * entries or the error text. LoadSuite must come first, since PrepareSignets refuses to work
 * without a resolved suite. Closing and opening an envelope ask for opposite halves of the key
 * pairs, so each direction has its own test. The remaining tests cover the loops over the signet
 * lists and the JSON form.
 */
#include "crypto/envelope.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crypto/letter.hpp"
#include "foundation/structs/json.hpp"

namespace errors = foundation::errors;
using foundation::Error;
namespace structs = foundation::structs;
namespace tools = crypto::tools;
using crypto::Envelope;
using crypto::Signet;

namespace {

// Records every request and answers with the full signet or its public
// copy (stored), as a real store would.
class RecordingStore : public crypto::TrustStore {
 public:
  // A full signet is the very object held in the map, so changes made by the caller are seen by
  // later fetches. A recipient request for a key pair goes through AsRecipient instead and yields
  // a signet without the private half.
  foundation::Result<std::shared_ptr<Signet>> GetSignet(std::string_view id,
                                                        bool recipient) override {
    // Recorded before the lookup, so a request for an unknown ID is listed too.
    calls.emplace_back(std::string(id), recipient);
    auto it = signets.find(std::string(id));
    if (it == signets.end()) return errors::Unexpected(crypto::ErrSignetNotFound());
    // Keys and passwords are shared secrets with no public half, so the recipient flag makes no
    // difference to them.
    if (!recipient || it->second->Scheme == "key" || it->second->Scheme == "pw") return it->second;
    auto r = it->second->AsRecipient();
    if (!r) return r;
    // Storing has to precede the dropping of the loaded keys, which are what gets stored.
    if (Error err = (*r)->StoreKey()) return errors::Unexpected(err);
    (*r)->SetLoadedKeys(nullptr, nullptr);  // hand out the stored form only
    return r;
  }

  // std::move is only a cast, so s->ID can still be read to find the slot; the pointer moves in
  // the assignment itself. A signet with the same ID is replaced.
  void add(std::shared_ptr<Signet> s) { signets[s->ID] = std::move(s); }

  std::map<std::string, std::shared_ptr<Signet>> signets;
  // Pairs of ID and recipient flag in call order. Tests compare the whole list, so an extra,
  // missing or reordered request fails them.
  std::vector<std::pair<std::string, bool>> calls;
};

// Builds a reference without key material, which forces PrepareSignets to get the key from the
// store or a password hook. An empty scheme leaves the kind of signet open.
std::shared_ptr<Signet> ref(std::string id, std::string scheme) {
  auto s = std::make_shared<Signet>();
  s->Version = 1;
  s->ID = std::move(id);
  s->Scheme = std::move(scheme);
  return s;
}

class Envelopes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { crypto::InitComponent(); }
  // The hooks set by tests capture local variables by reference, so leaving them installed would
  // let a later test call into a finished stack frame.
  void TearDown() override { crypto::SetPasswordCallbacks(nullptr, nullptr); }

  // A store holding a pre-shared key "k1", a password signet "p1", a
  // signing key pair "s1" and an exchange key pair "r1", all stored.
  static RecordingStore store() {
    RecordingStore st;
    auto k = ref("k1", "key");
    k->Key = crypto::Bytes(16, 7);
    st.add(k);
    auto p = ref("p1", "pw");
    // No password is set here. The name only lets a test see that the hook was given the store's
    // description.
    p->Info = std::make_shared<crypto::SignetInfo>();
    p->Info->Name = "mail";
    st.add(p);
    for (auto [id, scheme] : {std::pair{"s1", "Ed25519"}, std::pair{"r1", "ECDH-X25519"}}) {
      auto s = crypto::NewSignetBase(*tools::Get(scheme));
      s->ID = id;
      EXPECT_FALSE(s->GenerateKey());
      EXPECT_FALSE(s->StoreKey());
      // With the loaded keys gone, a key found after PrepareSignets proves that it was loaded
      // again from the stored form.
      s->SetLoadedKeys(nullptr, nullptr);
      st.add(s);
    }
    return st;
  }
};

TEST_F(Envelopes, SuiteLoading) {
  Envelope e;
  e.SuiteID = "nope";
  e.Recipients.push_back(ref("r1", ""));
  EXPECT_EQ(e.LoadSuite().Message(), "suite nope does not exist");
  EXPECT_EQ(e.Suite(), nullptr);
  RecordingStore st;
  // The suite is checked before any signet is looked up, hence the empty call list below.
  EXPECT_EQ(e.PrepareSignets(&st).Message(), "suite not loaded");
  EXPECT_TRUE(st.calls.empty());

  e.SuiteID = "w1";
  ASSERT_FALSE(e.LoadSuite());
  ASSERT_NE(e.Suite(), nullptr);
  EXPECT_EQ(e.Suite()->ID, "w1");
  e.SuiteID = "sign_v1";
  ASSERT_FALSE(e.LoadSuite());  // kept while resolved
  EXPECT_EQ(e.Suite()->ID, "w1");
  ASSERT_FALSE(e.ReloadSuite());
  EXPECT_EQ(e.Suite()->ID, "sign_v1");
  e.SuiteID = "gone";
  EXPECT_EQ(e.ReloadSuite().Message(), "suite gone does not exist");
  // A failed reload clears the earlier suite; "sign_v1" does not linger under an ID that no longer
  // matches.
  EXPECT_EQ(e.Suite(), nullptr);
}

TEST_F(Envelopes, Loops) {
  Envelope e;
  // The null entry sits between valid ones to show that a loop passes over it and goes on to "c".
  e.Senders = {ref("a", "Ed25519"), ref("b", "RSA-PSS"), nullptr, ref("c", "Ed25519")};
  e.Secrets = {ref("k", "key"), ref("p", "pw")};
  e.Recipients = {ref("r", "ECDH-X25519")};

  // Runs one loop and joins the visited IDs, so the result shows both which signets matched and in
  // what order.
  auto ids = [](auto loopFn, std::string_view scheme) {
    std::string seen;
    Error err = loopFn(scheme, [&](Signet& s) {
      seen += s.ID;
      return Error();
    });
    EXPECT_FALSE(err);
    return seen;
  };
  auto senders = [&](std::string_view sch, const Envelope::SignetFunc& fn) {
    return e.LoopSenders(sch, fn);
  };
  auto secrets = [&](std::string_view sch, const Envelope::SignetFunc& fn) {
    return e.LoopSecrets(sch, fn);
  };
  auto recipients = [&](std::string_view sch, const Envelope::SignetFunc& fn) {
    return e.LoopRecipients(sch, fn);
  };
  EXPECT_EQ(ids(senders, ""), "abc");
  EXPECT_EQ(ids(senders, "Ed25519"), "ac");
  // No match is not an error: the callback is simply not called.
  EXPECT_EQ(ids(senders, "HMAC"), "");
  EXPECT_EQ(ids(secrets, "pw"), "p");
  EXPECT_EQ(ids(recipients, ""), "r");

  std::string seen;
  Error boom = errors::New("boom");
  Error err = e.LoopSenders("", [&](Signet& s) {
    seen += s.ID;
    return s.ID == "b" ? boom : Error();
  });
  // The callback's error comes back unchanged and ends the loop, so "c" is not visited.
  EXPECT_EQ(err, boom);
  EXPECT_EQ(seen, "ab");
}

TEST_F(Envelopes, ClosingFetchesFullSecretsAndSendersAndPublicRecipients) {
  RecordingStore st = store();
  std::vector<std::pair<std::string, int>> created;
  int got = 0;
  crypto::SetPasswordCallbacks(
      [&](Signet& s, int level) {
        created.emplace_back(s.Info ? s.Info->Name : "", level);
        // The hook delivers the password by writing it into the signet it is handed.
        s.Key = {'p', 'w'};
        return Error();
      },
      [&](Signet&) {
        ++got;
        return Error();
      });

  Envelope e;
  e.Version = 1;
  e.SuiteID = "v1";
  e.Secrets = {ref("k1", "key"), ref("p1", "pw")};
  e.Senders = {ref("s1", "Ed25519")};
  e.Recipients = {ref("r1", "ECDH-X25519")};
  ASSERT_FALSE(e.LoadSuite());
  ASSERT_FALSE(e.PrepareSignets(&st));

  // Requests follow the order secrets, senders, recipients. Only the recipient is asked for in
  // public form, because sealing needs no private key.
  EXPECT_EQ(st.calls, (std::vector<std::pair<std::string, bool>>{
                          {"k1", false},  // pre-shared key
                          {"p1", false},  // the password's description, for the hook
                          {"s1", false},  // to sign
                          {"r1", true},   // to seal for
                      }));
  // The name "mail" exists only in the store's copy of "p1", so the fetch must come before the
  // hook. The level is 128 although the envelope sets no SecurityLevel itself.
  EXPECT_EQ(created, (std::vector<std::pair<std::string, int>>{{"mail", 128}}));
  EXPECT_EQ(got, 0);
  // This compares pointers: the entry is the store's own object, not an equal copy.
  EXPECT_EQ(e.Secrets[0], st.signets["k1"]);  // entries replaced by the store's
  EXPECT_EQ(e.Secrets[1]->Key, (crypto::Bytes{'p', 'w'}));
  EXPECT_TRUE(e.Senders[0]->PrivateKey());  // keys loaded
  EXPECT_TRUE(e.Recipients[0]->PublicKey());
  EXPECT_FALSE(e.Recipients[0]->PrivateKey());

  // Prepared once, the envelope needs no store again.
  st.calls.clear();
  // A null store would fail if any entry still needed a lookup.
  ASSERT_FALSE(e.PrepareSignets(nullptr));
  EXPECT_TRUE(st.calls.empty());
}

TEST_F(Envelopes, OpeningFetchesPublicSendersAndFullRecipients) {
  RecordingStore st = store();
  std::vector<std::string> got;
  int created = 0;
  crypto::SetPasswordCallbacks(
      [&](Signet&, int) {
        ++created;
        return Error();
      },
      [&](Signet& s) {
        got.push_back(s.ID);
        return Error();
      });

  crypto::Letter l;
  l.Version = 1;
  l.SuiteID = "v1";
  // The entries are split by scheme: "key" and "pw" become secrets, while the one with an empty
  // scheme becomes a recipient.
  l.Keys = {{"key", "k1", {}}, {"pw", "p1", {}}, {"", "r1", {1}}};
  l.Signatures = {{"Ed25519", "s1", {2}}};
  auto e = l.Envelope(std::nullopt);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  ASSERT_TRUE(e->opening());
  ASSERT_FALSE(e->PrepareSignets(&st));

  // Compared with closing, the flags of sender and recipient are swapped: verifying needs the
  // public key, opening the private one.
  EXPECT_EQ(st.calls, (std::vector<std::pair<std::string, bool>>{
                          {"k1", false},  // pre-shared keys always in full
                          {"p1", false},
                          {"s1", true},   // to verify
                          {"r1", false},  // to open
                      }));
  // Opening asks for an existing password, so only the second hook runs. It leaves the key empty
  // here and preparation still succeeds.
  EXPECT_EQ(got, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(e->Senders[0]->PublicKey());
  EXPECT_FALSE(e->Senders[0]->PrivateKey());
  EXPECT_TRUE(e->Recipients[0]->PrivateKey());
}

TEST_F(Envelopes, SchemesOfFetchedSignets) {
  RecordingStore st = store();
  Envelope any;
  any.SuiteID = "w1";
  any.Recipients = {ref("r1", "")};  // no scheme: anything goes
  ASSERT_FALSE(any.LoadSuite());
  ASSERT_FALSE(any.PrepareSignets(&st));
  EXPECT_EQ(any.Recipients[0]->Scheme, "ECDH-X25519");

  Envelope wrong;
  wrong.SuiteID = "w1";
  // Kept in a variable so that the last check can show that a mismatch leaves the original entry
  // in place.
  auto listed = ref("r1", "ECDH-P256");
  wrong.Recipients = {listed};
  ASSERT_FALSE(wrong.LoadSuite());
  EXPECT_EQ(wrong.PrepareSignets(&st).Message(),
            "failed to apply signet with ID \"r1\" from truststore: was expected to be of type "
            "ECDH-P256, but is ECDH-X25519");
  EXPECT_EQ(wrong.Recipients[0], listed);
}

TEST_F(Envelopes, PreparationFailures) {
  // Takes the envelope by value, so each case works on its own copy. EXPECT is used because
  // gtest's ASSERT macros cannot return from a function that yields a value.
  auto prepare = [](Envelope e, crypto::TrustStore* st) {
    e.SuiteID = "v1";
    EXPECT_FALSE(e.LoadSuite());
    return e.PrepareSignets(st);
  };
  RecordingStore st = store();

  Envelope noStore;
  noStore.Recipients = {ref("r1", "ECDH-X25519")};
  EXPECT_EQ(prepare(noStore, nullptr).Message(),
            "failed to get signet with ID \"r1\": no truststore provided");

  Envelope missing;
  missing.Senders = {ref("nobody", "Ed25519")};
  Error err = prepare(missing, &st);
  EXPECT_EQ(err.Message(),
            "failed to get signet with ID \"nobody\" from truststore: could not find signet");
  // The added text must not hide the cause: callers can still test for the sentinel through the
  // wrapping.
  EXPECT_TRUE(errors::Is(err, crypto::ErrSignetNotFound()));

  Envelope noID;
  noID.Senders = {ref("", "Ed25519")};
  EXPECT_EQ(prepare(noID, &st).Message(), "signets must have a scheme+key or an ID");

  // Protection is refused even when the key is present.
  Envelope prot;
  auto k = ref("k", "key");
  k->Key = {1};
  k->Protection = std::make_shared<Envelope>();
  prot.Secrets = {k};
  // With the key present and no store given, the protection is the only thing left to object to.
  EXPECT_EQ(prepare(prot, nullptr).Message(), "protected signets are not yet supported");

  // A key that does not load fails with the tool's error.
  Envelope bad;
  auto b = ref("b", "Ed25519");
  b->Key = {1, 2};
  bad.Senders = {b};
  // The key is already in the entry, so no store is needed, and the tool's error arrives without
  // added text.
  EXPECT_EQ(prepare(bad, nullptr), tools::ErrInvalidKey());

  Envelope empty;
  empty.Recipients = {nullptr};
  EXPECT_EQ(prepare(empty, nullptr).Message(), "envelope holds an empty signet entry");
}

TEST_F(Envelopes, PasswordsWithoutHooksAndFailingHooks) {
  Envelope e;
  e.SuiteID = "pw_v1";
  e.Secrets = {ref("p1", "pw")};
  ASSERT_FALSE(e.LoadSuite());
  ASSERT_FALSE(e.PrepareSignets(nullptr));  // no hook: stays empty
  EXPECT_TRUE(e.Secrets[0]->Key.empty());

  crypto::SetPasswordCallbacks([](Signet&, int) { return errors::New("user went away"); }, nullptr);
  // The key stayed empty after the first call, so preparing again tries the password anew and now
  // meets the failing hook.
  EXPECT_EQ(e.PrepareSignets(nullptr).Message(),
            "failed to get password for \"p1\": user went away");

  // A signet with a name of its own is not looked up.
  RecordingStore st = store();
  std::string name;
  crypto::SetPasswordCallbacks(
      [&](Signet& s, int) {
        name = s.Info->Name;
        return Error();
      },
      nullptr);
  // With Info already filled in, the hook has a description to show and the store is not asked.
  e.Secrets[0]->Info = std::make_shared<crypto::SignetInfo>();
  e.Secrets[0]->Info->Name = "own";
  ASSERT_FALSE(e.PrepareSignets(&st));
  EXPECT_TRUE(st.calls.empty());
  EXPECT_EQ(name, "own");
}

TEST_F(Envelopes, JSONForm) {
  Envelope e;
  e.Version = 1;
  e.Name = "n";
  e.SuiteID = "key_v1";
  auto k = ref("k", "key");
  k->Key = {1};
  e.Secrets = {k};
  e.SecurityLevel = 192;
  auto text = structs::MarshalJSON(e);
  ASSERT_TRUE(text.has_value());
  // Unset lists appear as null, while empty fields of a signet are left out. Key bytes are Base64:
  // the single byte 1 becomes "AQ==".
  EXPECT_EQ(*text, R"({"Version":1,"Name":"n","SuiteID":"key_v1",)"
                   R"("Secrets":[{"Version":1,"ID":"k","Scheme":"key","Key":"AQ=="}],)"
                   R"("Senders":null,"Recipients":null,"SecurityLevel":192})");
}

}  // namespace
