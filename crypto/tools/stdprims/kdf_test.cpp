/*
 * Tests the key derivation tools at two levels: the hmac and hkdfStream classes directly, and the
 * registered tools through instances made by name. Published or independently computed answers fix
 * the output bytes, while the other tests compare streams with each other to pin down
 * continuation, restart, limits and errors. An Error is true when something failed, so
 * ASSERT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/all/all.hpp"
#include "crypto/tools/stdprims/hmac.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
namespace hashtools = crypto::hashtools;
namespace detail = crypto::tools::stdprims::detail;
using foundation::Error;
using tools::Bytes;
using tools::ByteView;
using tools::testing::FromHex;
using tools::testing::NewInstance;
using tools::testing::ToHex;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The upper bound is excluded: range(0xf0, 0xfa) gives the ten bytes f0 to f9. It must not exceed
// 0x100, or values would wrap to zero.
Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

class KDF : public ::testing::Test {
 protected:
  // The tools must be registered before NewInstance can find them by name; once for the whole
  // suite is enough.
  static void SetUpTestSuite() { tools::all::InitComponent(); }
};

TEST_F(KDF, HkdfStreamKnownAnswers) {
  // RFC 5869 A.1 to A.3 (SHA-256); an absent salt is HashLen zero bytes.
  struct {
    // The order here is key material, salt, info, while the stream's constructor takes the salt
    // first.
    Bytes ikm, salt, info;
    // The lengths end inside a block on purpose: with 32-byte digests, 42 is one block and 10
    // bytes, and 82 is two blocks and 18 bytes.
    size_t length;
    const char* okm;
  } const cases[] = {
      {Bytes(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       Bytes(32, 0),
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  const auto* sha256 = *hashtools::Get("SHA2-256");
  for (const auto& c : cases) {
    detail::hkdfStream s(*sha256, c.salt, c.ikm, c.info);
    Bytes out(c.length);
    ASSERT_FALSE(s.Read(out));
    EXPECT_EQ(ToHex(out), c.okm);
  }
}

TEST_F(KDF, HmacRekeyEqualsAFreshKey) {
  // Short, block-sized and hashed keys, each after another key was used.
  const auto* sha256 = *hashtools::Get("SHA2-256");
  detail::hmac reused(*sha256, text("first key"));
  // Left unfinished so that the first Rekey has a half-written message to discard; if any of it
  // survived, the MACs below would differ.
  reused.Write(text("left behind"));
  // The SHA-256 block is 64 bytes: a 1-byte key is padded with zeros, 64 bytes fill the block
  // exactly, and 131 bytes are hashed down to 32 first.
  for (const Bytes& key : {text("k"), Bytes(64, 0x0b), Bytes(131, 0xaa)}) {
    reused.Rekey(key);
    detail::hmac fresh(*sha256, key);
    for (detail::hmac* m : {&reused, &fresh}) {
      m->Write(text("message"));
    }
    Bytes a(32), b(32);
    reused.SumTo(a);
    fresh.SumTo(b);
    EXPECT_EQ(a, b);
    // Reset must return to the state after the key's inner pad. SumTo has already run once here,
    // so this also shows that the outer hasher starts afresh for each MAC.
    reused.Reset();  // a second message under the same key
    reused.Write(text("message"));
    reused.SumTo(b);
    EXPECT_EQ(a, b);
  }
}

TEST_F(KDF, HkdfToolOverBlake2b256) {
  // The wire suite's key stream: HKDF over BLAKE2b-256 with empty info.
  auto in = NewInstance("HKDF", "BLAKE2b-256");
  const Bytes nonce = range(0, 16);
  const Bytes ikm(22, 0x0b);
  const ByteView material[] = {ikm};
  ASSERT_FALSE(in->InitKeyDerivation(nonce, material));
  // 80 bytes take two whole 32-byte blocks and half of a third, so the chaining of one block into
  // the next is covered too.
  EXPECT_EQ(ToHex(*in->DeriveKey(80)),
            "78bf63fa6e2564de2fe256056fc168e28f532f961e8862df38420bda61e20a6374ac32abfd9c5f1ee570ac"
            "585ee4ffd1d8637b025164a235c5e6a68759d4b592a8f2bf37868e651e499d2fe52a3e9c47");
  EXPECT_EQ(*in->SecurityLevel(nullptr), 128);
}

// Checks that the way a stream is read and the way its material is cut up do not change its bytes.
TEST_F(KDF, HkdfStreamIsOneStreamPerInit) {
  auto in = NewInstance("HKDF", "SHA2-256");
  const Bytes nonce = text("nonce"), k1 = text("first key"), k2 = text("second");
  const Bytes joined = text("first keysecond");

  // The parts are hashed one after another with no separator or length between them, so these two
  // must act like the single joined key further down.
  const ByteView two[] = {k1, k2};
  ASSERT_FALSE(in->InitKeyDerivation(nonce, two));
  const Bytes a = *in->DeriveKey(16);
  Bytes b(16);
  // Takes bytes 16 to 31, the unused rest of the first 32-byte block, without computing a new one.
  ASSERT_FALSE(in->DeriveKeyWriteTo(b));

  const ByteView one[] = {joined};
  ASSERT_FALSE(in->InitKeyDerivation(nonce, one));  // starts again from the first byte
  const Bytes whole = *in->DeriveKey(32);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 16), a);
  EXPECT_EQ(Bytes(whole.begin() + 16, whole.end()), b);

  // Another nonce gives another stream.
  const ByteView same[] = {joined};
  // The material is unchanged, so any difference comes from the nonce alone.
  ASSERT_FALSE(in->InitKeyDerivation(text("other"), same));
  EXPECT_NE(*in->DeriveKey(32), whole);
}

TEST_F(KDF, HkdfRefusesMissingMaterial) {
  auto in = NewInstance("HKDF", "SHA2-256");
  const Bytes k = text("key");
  const ByteView good[] = {k};
  ASSERT_FALSE(in->InitKeyDerivation(text("n"), good));
  const Bytes before = *in->DeriveKey(8);

  const Bytes none;
  // An empty first part is refused even though a usable key follows it.
  const ByteView emptyFirst[] = {none, k};
  const std::string want = "must supply at least one key and a nonce as key material";
  EXPECT_EQ(in->InitKeyDerivation(text("n"), emptyFirst).Message(), want);
  EXPECT_EQ(in->InitKeyDerivation({}, good).Message(), want);
  EXPECT_EQ(in->InitKeyDerivation(text("n"), {}).Message(), want);
  // The stream that was running goes on.
  ASSERT_FALSE(in->InitKeyDerivation(text("n"), good));
  // Asks for more than before: the first 8 of these 16 bytes must repeat what the same nonce and
  // key gave at the start.
  Bytes first(16);
  ASSERT_FALSE(in->DeriveKeyWriteTo(first));
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), before);

  // A new instance has no stream yet, so reading from it must give an error and not a key.
  auto fresh = NewInstance("HKDF", "SHA2-256");
  auto early = fresh->DeriveKey(4);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Message().starts_with("failed to generate key: "));
}

// The block counter is one byte and starts at 1, which allows 255 blocks: 255 * 32 = 8160 bytes
// for this hash.
TEST_F(KDF, HkdfEndsAfter255Blocks) {
  auto in = NewInstance("HKDF", "BLAKE2b-256");
  const Bytes k = text("key");
  const ByteView material[] = {k};
  ASSERT_FALSE(in->InitKeyDerivation(text("n"), material));
  // 8000 bytes are exactly 250 blocks, which leaves 5 * 32 = 160 bytes.
  ASSERT_TRUE(in->DeriveKey(8000));
  // A request beyond the end fails and takes nothing.
  auto over = in->DeriveKey(161);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "failed to generate key: hkdf: entropy limit reached");
  // Succeeds only if the refused request for 161 bytes consumed nothing.
  ASSERT_TRUE(in->DeriveKey(160));  // 8160 bytes in total
  Bytes one(1);
  Error err = in->DeriveKeyWriteTo(one);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to generate key: "));
  // The limit is tested as size > left, and 0 > 0 is false, so an empty read passes even on a
  // spent stream.
  EXPECT_FALSE(in->DeriveKeyWriteTo({}));  // nothing asked, nothing fails
}

TEST_F(KDF, Pbkdf2) {
  // PBKDF2-HMAC-SHA-256 with 20000 iterations, as computed by Python's
  // hashlib.pbkdf2_hmac.
  const std::string want = "e8c9c5e56845e3b4d5921ae4f05be2f664e179052a528bd4af631f1aa230b1ce";
  const Bytes password = text("correct horse battery staple"), salt = FromHex("a1b2c3d4");
  auto in = NewInstance("PBKDF2-SHA2-256");
  // The tool has no size parameter; the length of its key comes from this field of the test
  // helper.
  in.helper->defaultKeySize = 32;
  EXPECT_EQ(ToHex(*in->DeriveKeyFromPassword(password, salt)), want);
  in.helper->defaultKeySize = 16;
  // Both sizes fit in the first 32-byte PBKDF2 block, so the shorter key is a prefix of the
  // longer: 32 hex digits are 16 bytes.
  EXPECT_EQ(ToHex(*in->DeriveKeyFromPassword(password, salt)), want.substr(0, 32));
  EXPECT_NE(*in->DeriveKeyFromPassword(password, text("other salt")),
            *in->DeriveKeyFromPassword(password, salt));
  // An empty password is accepted and still gives a key of full length.
  EXPECT_EQ(in->DeriveKeyFromPassword({}, salt)->size(), 16u);
  EXPECT_EQ(*in->SecurityLevel(nullptr), 0);
}

// Password tools and stream tools share one interface, and calling the half that a tool does not
// provide must give this error.
TEST_F(KDF, OperationsOfOtherToolsAreNotImplemented) {
  EXPECT_EQ(NewInstance("HKDF", "SHA2-256")->DeriveKeyFromPassword(text("pw"), text("s")).error(),
            tools::ErrNotImplemented());
  EXPECT_EQ(NewInstance("PBKDF2-SHA2-256")->DeriveKey(16).error(), tools::ErrNotImplemented());
  EXPECT_EQ(NewInstance("SCRYPT-20")->DeriveKey(16).error(), tools::ErrNotImplemented());
  EXPECT_EQ(*NewInstance("SCRYPT-20")->SecurityLevel(nullptr), 0);
}

}  // namespace
