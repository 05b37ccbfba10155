/*
 * Exercises signets against real tools: the path from generating through storing and loading to a
 * recipient copy, the refusals along it, burning, identifiers and the JSON form. The suite
 * initialises the crypto component once, because key operations need each tool's static instance.
 * Some signets start from fresh(), with the tool already resolved, and others are built field by
 * field, so that the lookup by Scheme is covered too. Tests that replace the random reader share
 * it with the rest of the process and must unset it again.
 */
#include "crypto/signet.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/envelope.hpp"
#include "crypto/letter.hpp"
#include "crypto/tools/ecdh/ecdh.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"
#include "crypto/tools/testing/testing.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/rfc3339.hpp"
#include "foundation/utils/uuid.hpp"

namespace errors = foundation::errors;
using foundation::Error;
namespace structs = foundation::structs;
namespace tools = crypto::tools;
using crypto::Signet;

namespace {

class Signets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { crypto::InitComponent(); }

  static std::shared_ptr<Signet> fresh(std::string_view tool) {
    auto t = tools::Get(tool);
    EXPECT_TRUE(t.has_value());
    return crypto::NewSignetBase(*t);
  }
};

// Delivers one byte per read.
class TrickleRandom : public tools::RandomReader {
 public:
  // Hands out 0, 1, 2 and so on, which makes the resulting identifier predictable. An empty buffer
  // yields 0 and is not counted in reads.
  foundation::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    buf[0] = next_++;
    ++reads;
    return 1;
  }
  int reads = 0;

 private:
  uint8_t next_ = 0;
};

TEST_F(Signets, NewSignetBase) {
  auto s = fresh("Ed25519");
  EXPECT_EQ(s->Version, 1);
  EXPECT_EQ(s->Scheme, "Ed25519");
  EXPECT_TRUE(s->Key.empty());
  EXPECT_FALSE(s->PublicKey());
  auto t = s->Tool();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Info->Name, "Ed25519");
}

TEST_F(Signets, GenerateStoreLoadAndRecipient) {
  auto s = fresh("Ed25519");
  s->ID = "sender";
  s->Info = std::make_shared<crypto::SignetInfo>();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE(s->GenerateKey());
  EXPECT_TRUE(s->Key.empty());  // not stored until StoreKey
  ASSERT_TRUE(s->PrivateKey());
  ASSERT_FALSE(s->StoreKey());
  // The full form is 32 bytes longer than the 33-byte public form checked further down.
  EXPECT_EQ(s->Key.size(), 65u);
  EXPECT_FALSE(s->Public);

  auto r = s->AsRecipient();
  ASSERT_TRUE(r.has_value());
  Signet& rcpt = **r;
  EXPECT_TRUE(rcpt.Key.empty());
  EXPECT_TRUE(rcpt.Public);
  EXPECT_EQ(rcpt.ID, "sender");
  EXPECT_EQ(rcpt.Version, 1);
  EXPECT_EQ(rcpt.Scheme, "Ed25519");
  EXPECT_EQ(rcpt.Info, s->Info);  // shared
  EXPECT_EQ(rcpt.PublicKey(), s->PublicKey());
  EXPECT_FALSE(rcpt.PrivateKey());
  EXPECT_TRUE(s->PrivateKey());  // the original keeps its private key
  // The copy has no stored key, so StoreKey really serializes here; with only a public key loaded,
  // the result is the public form.
  ASSERT_FALSE(rcpt.StoreKey());
  EXPECT_EQ(rcpt.Key.size(), 33u);
  EXPECT_TRUE(rcpt.Public);

  // A stored public key loads as public only.
  Signet loaded;
  loaded.Scheme = "Ed25519";
  loaded.Key = rcpt.Key;
  loaded.Public = true;
  ASSERT_FALSE(loaded.LoadKey());
  ASSERT_TRUE(loaded.PublicKey());
  EXPECT_FALSE(loaded.PrivateKey());
  // Loading parsed the bytes into a new key object, so the key contents are compared, not the
  // pointers as for the recipient above.
  auto* a = dynamic_cast<tools::stdprims::Ed25519PublicKey*>(loaded.PublicKey().get());
  auto* b = dynamic_cast<tools::stdprims::Ed25519PublicKey*>(s->PublicKey().get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, b->key);

  // AsRecipient of a stored, unloaded signet loads it first.
  Signet stored;
  stored.Scheme = "ECDH-X25519";
  auto x = fresh("ECDH-X25519");
  ASSERT_FALSE(x->GenerateKey());
  ASSERT_FALSE(x->StoreKey());
  // Public stays false, which marks these bytes as the full form; that is why a private key is
  // expected after loading.
  stored.Key = x->Key;
  auto xr = stored.AsRecipient();
  ASSERT_TRUE(xr.has_value());
  EXPECT_TRUE((*xr)->PublicKey());
  EXPECT_TRUE(stored.PrivateKey());
}

TEST_F(Signets, GenerateKeyRefusals) {
  auto withKey = fresh("Ed25519");
  // These bytes need not be a valid key: GenerateKey refuses on a non-empty Key without parsing
  // it.
  withKey->Key = {1, 2, 3};
  EXPECT_EQ(withKey->GenerateKey().Message(), "cannot generate key: key already present");
  EXPECT_EQ(withKey->Key, (crypto::Bytes{1, 2, 3}));
  EXPECT_FALSE(withKey->PublicKey());

  auto loaded = fresh("Ed25519");
  ASSERT_FALSE(loaded->GenerateKey());
  // Keeping the pointer lets the test show that the refused call left the very same key object in
  // place, not merely some key.
  tools::KeyPtr before = loaded->PrivateKey();
  EXPECT_EQ(loaded->GenerateKey().Message(), "cannot generate key: key already present");
  EXPECT_EQ(loaded->PrivateKey(), before);

  // None of these tools is for key exchange, key encapsulation or signing, so each is turned away
  // by its purpose.
  for (const char* tool : {"AES128-GCM", "HMAC", "HKDF", "SCRYPT-20", "POLY1305"}) {
    auto s = fresh(tool);
    EXPECT_EQ(s->GenerateKey().Message(), fmt::format("tool {} does not use signets", tool));
  }

  Signet unknown;
  unknown.Scheme = "ROT13";
  Error err = unknown.GenerateKey();
  EXPECT_EQ(err.Message(), "Tool ROT13 does not exist");
  EXPECT_TRUE(errors::Is(err, tools::ErrNotFound()));
  Signet key;
  key.Scheme = "key";
  // The tool lookup comes before any parsing, so the registry's error appears although Key is
  // empty.
  EXPECT_EQ(key.LoadKey().Message(), "Tool key does not exist");
}

TEST_F(Signets, LoadKeyAndProtection) {
  auto s = fresh("Ed25519");
  ASSERT_FALSE(s->GenerateKey());
  ASSERT_FALSE(s->StoreKey());

  // A loaded public key makes LoadKey a no-op, Protection or not.
  s->Protection = std::make_shared<crypto::Envelope>();
  const crypto::Bytes key = s->Key;
  EXPECT_FALSE(s->LoadKey());
  EXPECT_EQ(s->Key, key);

  Signet p;
  p.Scheme = "Ed25519";
  p.Key = key;
  p.Protection = std::make_shared<crypto::Envelope>();
  // Key holds valid bytes here, so the refusal comes from Protection alone, and nothing is loaded.
  EXPECT_EQ(p.LoadKey(), tools::ErrProtected());
  EXPECT_FALSE(p.PublicKey());

  Signet bad;
  bad.Scheme = "Ed25519";
  bad.Key = {1, 2, 3};
  EXPECT_EQ(bad.LoadKey(), tools::ErrInvalidKey());

  // StoreKey keeps a key that is already stored.
  Signet keep;
  keep.Scheme = "Ed25519";
  keep.Key = {9};
  // With Key set, StoreKey returns success before it looks up the tool, so even this one-byte key
  // passes unexamined.
  EXPECT_FALSE(keep.StoreKey());
  EXPECT_EQ(keep.Key, (crypto::Bytes{9}));
}

TEST_F(Signets, BurnAndVerify) {
  auto s = fresh("Ed25519");
  ASSERT_FALSE(s->GenerateKey());
  ASSERT_FALSE(s->Burn());
  // Burning leaves the key object reachable; for this tool the 32 public key bytes read 0xFF
  // afterwards.
  auto* pub = dynamic_cast<tools::stdprims::Ed25519PublicKey*>(s->PublicKey().get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->key, crypto::Bytes(32, 0xFF));
  EXPECT_EQ(s->Verify().Message(), "signet verification not yet implemented");
}

TEST_F(Signets, RSAKeysOutsideSessionsUseTheDefaultLevel) {
  auto s = fresh("RSA-PSS");
  ASSERT_FALSE(s->GenerateKey());
  auto t = s->Tool();
  ASSERT_TRUE(t.has_value());
  // Asks the static instance directly, so no session takes part in choosing the key size or rating
  // it.
  auto level = (*t)->StaticLogic->SecurityLevel(s.get());
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(*level, 128);  // a 3072-bit modulus
}

TEST_F(Signets, AssignUUID) {
  Signet s;
  s.ID = "old";
  ASSERT_FALSE(s.AssignUUID());
  const std::string first = s.ID;
  ASSERT_FALSE(s.AssignUUID());
  EXPECT_NE(s.ID, first);
  for (const std::string& id : {first, s.ID}) {
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version digit. Index
    // 19 opens the fourth group, where the fixed top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id, foundation::utils::UUID::Parse(id)->String());
  }

  TrickleRandom trickle;  // reads until all 16 bytes arrived
  crypto::SetRandomReader(&trickle);
  Error err = s.AssignUUID();
  // Unset before any assertion, since a failing ASSERT leaves the function and the global reader
  // would then point to a destroyed local.
  crypto::SetRandomReader(nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(trickle.reads, 16);
  // The bytes count up from 00 to 0f except for two: 06 became 46 for the version and 08 became 88
  // for the variant.
  EXPECT_EQ(s.ID, "00010203-0405-4607-8809-0a0b0c0d0e0f");

  tools::testing::FailingRandom failing;
  crypto::SetRandomReader(&failing);
  err = s.AssignUUID();
  crypto::SetRandomReader(nullptr);
  EXPECT_EQ(err, tools::testing::FailingRandom::Err());
  // The bytes are read into a local value first, so the failed read leaves the previous identifier
  // untouched.
  EXPECT_EQ(s.ID, "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST_F(Signets, JSONOfAMinimalSignet) {
  Signet s;
  s.Version = 1;
  s.ID = "a<b";
  s.Scheme = "Ed25519";
  auto text = structs::MarshalJSON(s);
  ASSERT_TRUE(text.has_value());
  // The less-than sign is written as an escape, an empty Key as null, and Public, Protection, Info
  // and Signature are left out.
  EXPECT_EQ(*text, R"({"Version":1,"ID":"a\u003cb","Scheme":"Ed25519","Key":null})");
  s.Key = {1, 2, 3};
  EXPECT_EQ(*structs::MarshalJSON(s),
            R"({"Version":1,"ID":"a\u003cb","Scheme":"Ed25519","Key":"AQID"})");
}

TEST_F(Signets, JSONOfAFullSignetAndBack) {
  Signet s;
  s.Version = 1;
  s.ID = "id";
  s.Scheme = "ECDH-X25519";
  // The single byte 0xFF encodes to "/w==" in Base64, which covers both the slash and the padding.
  s.Key = {0xFF};
  s.Public = true;
  s.Protection = std::make_shared<crypto::Envelope>();
  s.Protection->Version = 1;
  s.Protection->SuiteID = "pw_v1";
  s.Info = std::make_shared<crypto::SignetInfo>();
  s.Info->Name = "hub";
  s.Info->Owner = "me";
  s.Info->Created.ts = *foundation::utils::ParseRFC3339("2023-05-06T07:08:09.5Z");
  s.Info->Details = {{"k", "v"}};
  s.Signature = std::make_shared<crypto::Letter>();
  s.Signature->Version = 1;
  s.Signature->SuiteID = "sign_v1";

  auto text = structs::MarshalJSON(s);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // Expires was never set, so it shows the zero date-time in year 1, while Created keeps its half
  // second. The text is compared whole, so the order of the described fields matters as well.
  EXPECT_EQ(*text, R"({"Version":1,"ID":"id","Scheme":"ECDH-X25519","Key":"/w==","Public":true,)"
                   R"("Protection":{"Version":1,"Name":"","SuiteID":"pw_v1","Secrets":null,)"
                   R"("Senders":null,"Recipients":null,"SecurityLevel":0},)"
                   R"("Info":{"Name":"hub","Owner":"me","Created":"2023-05-06T07:08:09.5Z",)"
                   R"("Expires":"0001-01-01T00:00:00Z","Details":[["k","v"]]},)"
                   R"("Signature":{"Version":1,"SuiteID":"sign_v1","Nonce":null}})");

  Signet back;
  ASSERT_FALSE(structs::UnmarshalJSON(*text, back));
  // Marshalling again compares nested values by content; comparing the shared pointers themselves
  // would only compare addresses.
  EXPECT_EQ(*structs::MarshalJSON(back), *text);
}

}  // namespace
