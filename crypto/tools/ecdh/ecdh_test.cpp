/*
 * Runs the five key-exchange tools through generation, storing, loading, key agreement and
 * burning. The fixture registers the tools, and its helpers make a signet with fresh keys, turn
 * loaded keys into stored bytes and compute a shared key. Fixed vectors pin the arithmetic, while
 * altered bytes and mismatched signets pin the errors. An Error converts to true on failure, so
 * EXPECT_FALSE around a call expects success.
 */
#include "crypto/tools/ecdh/ecdh.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/tools/all/all.hpp"
#include "crypto/tools/storedkey.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
namespace ecdh = crypto::tools::ecdh;
namespace errors = foundation::errors;
using foundation::Error;
using tools::Bytes;
using tools::testing::CountingRandom;
using tools::testing::FailingRandom;
using tools::testing::FromHex;
using tools::testing::Instance;
using tools::testing::NewInstance;
using tools::testing::TestSignet;
using tools::testing::ToHex;

namespace {

const char* const kCurves[] = {"ECDH-P224", "ECDH-P256", "ECDH-P384", "ECDH-P521", "ECDH-X25519"};

class ECDH : public ::testing::Test {
 protected:
  // NewInstance finds a tool by its name, so registration has to come first; gtest calls this
  // once, ahead of the suite's first test.
  static void SetUpTestSuite() { tools::all::InitComponent(); }

  static TestSignet generated(Instance& in) {
    TestSignet s;
    s.logic = in.logic.get();
    EXPECT_FALSE(in->GenerateKey(s));
    return s;
  }

  // stored returns the stored form of the signet's loaded keys.
  static TestSignet stored(Instance& in, const TestSignet& from, bool publicOnly = false) {
    // A fresh signet takes only the key pointers, so StoreKey cannot lean on bytes already held in
    // from. Without a private key it writes the public form and sets isPublic.
    TestSignet s;
    s.publicKey = from.publicKey;
    if (!publicOnly) s.privateKey = from.privateKey;
    EXPECT_FALSE(in->StoreKey(s));
    // Only the bytes and the flag are passed on, so a caller has to run LoadKey before an
    // exchange.
    return TestSignet(s.key, s.isPublic);
  }

  static Bytes sharedKey(Instance& in, TestSignet& local, TestSignet& remote) {
    auto k = in->MakeSharedKey(local, remote);
    EXPECT_TRUE(k) << k.error().Message();
    return k ? *k : Bytes();
  }
};

TEST_F(ECDH, SharedKeysAgreeAndStoredKeysRoundTrip) {
  for (const char* name : kCurves) {
    SCOPED_TRACE(name);
    auto in = NewInstance(name);
    auto a = generated(in);
    auto b = generated(in);
    // Each side combines its own private key with the other's public key; both products are the
    // same point, so the two results must match.
    const Bytes ab = sharedKey(in, a, b);
    EXPECT_EQ(ab, sharedKey(in, b, a));
    // Equality alone would also hold for two empty results.
    EXPECT_FALSE(ab.empty());

    // Stored, loaded and stored again: the same bytes; the loaded keys
    // agree with the generated ones.
    auto full = stored(in, a);
    EXPECT_FALSE(full.isPublic);
    auto loaded = full;
    ASSERT_FALSE(in->LoadKey(loaded));
    ASSERT_TRUE(loaded.privateKey && loaded.publicKey);
    auto again = stored(in, loaded);
    EXPECT_EQ(ToHex(again.key), ToHex(full.key));
    EXPECT_EQ(sharedKey(in, loaded, b), ab);

    auto pub = stored(in, a, true);
    EXPECT_TRUE(pub.isPublic);
    ASSERT_FALSE(in->LoadKey(pub));
    EXPECT_FALSE(pub.privateKey);
    EXPECT_EQ(sharedKey(in, b, pub), ab);
    EXPECT_EQ(ToHex(stored(in, pub, true).key), ToHex(pub.key));

    // A key-exchange tool has its own level, whatever the signet.
    const int level = tools::Get(name).value()->Info->SecurityLevel;
    EXPECT_EQ(*in->SecurityLevel(&a), level);
    EXPECT_EQ(*in->SecurityLevel(nullptr), level);
  }
}

TEST_F(ECDH, StoredLayouts) {
  auto p256 = NewInstance("ECDH-P256");
  auto s = stored(p256, generated(p256));
  // 01, block X, block Y, then the 32 scalar bytes.
  ASSERT_GE(s.key.size(), 3u);
  EXPECT_EQ(s.key[0], 0x01);
  const size_t xLen = s.key[1];
  ASSERT_LE(xLen, 32u);
  // Y's length byte sits right after X: at index 34 when X fills 32 bytes, at 33 when a leading
  // zero byte was dropped. The total is then 99 or 98 bytes if Y is full.
  const size_t yLen = s.key[2 + xLen];
  ASSERT_LE(yLen, 32u);
  EXPECT_EQ(s.key.size(), 1 + 1 + xLen + 1 + yLen + 32);

  auto x = NewInstance("ECDH-X25519");
  auto g = generated(x);
  EXPECT_EQ(stored(x, g).key.size(), 65u);
  EXPECT_EQ(stored(x, g, true).key.size(), 33u);
  auto priv = std::dynamic_pointer_cast<ecdh::X25519PrivateKey>(g.privateKey);
  ASSERT_TRUE(priv);
  // Generated X25519 scalars are clamped.
  EXPECT_EQ(priv->key[0] & 7, 0);
  // The mask picks the top two bits: bit 7 has to be clear and bit 6 set, so 0x5F passes while
  // 0x9F and 0x1F do not.
  EXPECT_EQ(priv->key[31] & 0xC0, 0x40);
}

TEST_F(ECDH, X25519KnownAnswers) {
  // RFC 7748 section 6.1 (the private keys as given, not yet clamped).
  const Bytes alicePriv =
      FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alicePub =
      FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bobPriv = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bobPub = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto in = NewInstance("ECDH-X25519");
  auto key = [](const Bytes& pub, const Bytes& priv) {
    Bytes k{1};
    k.insert(k.end(), pub.begin(), pub.end());
    k.insert(k.end(), priv.begin(), priv.end());
    return k;
  };
  // Alice's scalar starts with 0x77, whose low three bits are set, and ends with 0x2a, whose bit 6
  // is clear. The expected result therefore needs clamping somewhere between loading and the
  // multiplication.
  TestSignet alice(key(alicePub, alicePriv), false), bob(key(bobPub, {}), true);
  ASSERT_FALSE(in->LoadKey(alice));
  ASSERT_FALSE(in->LoadKey(bob));
  EXPECT_EQ(ToHex(sharedKey(in, alice, bob)), shared);

  // RFC 7748 section 5.2, first vector: a scalar against a u-coordinate.
  TestSignet scalar(key(Bytes(32, 9), FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a"
                                              "2244ba449ac4")),
                    false);
  TestSignet u(key(FromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), {}),
               true);
  // The 32 bytes of 9 are not this scalar's public key, yet loading must succeed: unlike a NIST
  // key, an X25519 private key is not checked against its stored public half.
  ASSERT_FALSE(in->LoadKey(scalar));
  ASSERT_FALSE(in->LoadKey(u));
  EXPECT_EQ(ToHex(sharedKey(in, scalar, u)),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST_F(ECDH, X25519AllZeroResultIsAccepted) {
  auto in = NewInstance("ECDH-X25519");
  auto a = generated(in);
  // u = 0 and u = 1 are points of small order: every clamped scalar maps
  // them to zero.
  for (uint8_t u : {0, 1}) {
    // X25519 coordinates are little-endian, so the byte after the version is the lowest one and 01
    // 00 ... 00 means u = 1.
    Bytes k(33, 0);
    k[0] = 1;
    k[1] = u;
    TestSignet peer(k, true);
    ASSERT_FALSE(in->LoadKey(peer));
    auto shared = in->MakeSharedKey(a, peer);
    ASSERT_TRUE(shared) << shared.error().Message();
    EXPECT_EQ(*shared, Bytes(32, 0));
  }
}

TEST_F(ECDH, NistKnownAnswer) {
  // NIST CAVS ECC CDH, P-256, first vector.
  auto in = NewInstance("ECDH-P256");
  // Coordinates go in as length-prefixed blocks, the scalar as raw bytes up to the end. As loading
  // compares scalar and point, a successful load already confirms that d yields this X and Y.
  Bytes mine{1};
  tools::AppendBlock(mine,
                     FromHex("ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"));
  tools::AppendBlock(mine,
                     FromHex("28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141"));
  const Bytes d = FromHex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534");
  mine.insert(mine.end(), d.begin(), d.end());
  Bytes theirs{1};
  tools::AppendBlock(theirs,
                     FromHex("700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"));
  tools::AppendBlock(theirs,
                     FromHex("db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"));
  TestSignet local(mine, false), remote(theirs, true);
  ASSERT_FALSE(in->LoadKey(local));
  ASSERT_FALSE(in->LoadKey(remote));
  EXPECT_EQ(ToHex(sharedKey(in, local, remote)),
            "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
}

TEST_F(ECDH, NistSharedKeyDropsLeadingZeroBytes) {
  auto in = NewInstance("ECDH-P224");
  auto a = generated(in);
  // One shared X coordinate in 256 starts with a zero byte.
  for (int i = 0; i < 5000; ++i) {
    // At 1 in 256 per round, all 5000 rounds miss with probability (255/256)^5000, about 3 in a
    // billion, so reaching FAIL practically means that zero bytes are being kept.
    auto b = generated(in);
    const Bytes k = sharedKey(in, a, b);
    if (k.size() < 28) {
      EXPECT_EQ(k.size(), 27u);
      EXPECT_NE(k[0], 0);
      return;
    }
    ASSERT_EQ(k.size(), 28u);
  }
  FAIL() << "no shared key with a leading zero byte found";
}

TEST_F(ECDH, LoadRefusesBadKeys) {
  auto p256 = NewInstance("ECDH-P256");
  const auto gen = generated(p256);
  const Bytes full = stored(p256, gen).key;
  const Bytes pub = stored(p256, gen, true).key;
  const auto& invalid = tools::ErrInvalidKey();

  // The key is taken by value, so full and pub stay unaltered from case to case.
  auto load = [&](Instance& in, Bytes key, bool isPublic) {
    TestSignet s(std::move(key), isPublic);
    return in->LoadKey(s);
  };

  Bytes v2 = full;
  v2[0] = 2;
  EXPECT_EQ(load(p256, v2, false), invalid);
  EXPECT_EQ(load(p256, {}, true), invalid);
  EXPECT_EQ(load(p256, {0x80}, true), invalid);  // cut varint

  // An X block that announces more bytes than follow: the container says so.
  Bytes cut{1, 33, 1, 2};
  // The block claims 33 bytes and two follow. This error comes through unchanged instead of as
  // ErrInvalidKey, so a caller cannot rely on that one value for every bad key.
  Error err = load(p256, cut, true);
  EXPECT_NE(err, invalid);
  EXPECT_EQ(err.Message(), "container: not enough data to return");

  // Y changed by one: not on the curve.
  Bytes offCurve = pub;
  offCurve.back() ^= 1;
  EXPECT_EQ(load(p256, offCurve, true), invalid);

  // A coordinate at or above the field prime (here X + p, same residue).
  Bytes bigX{1};
  tools::AppendBlock(bigX,
                     FromHex("01"
                             "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"));
  tools::AppendBlock(bigX, {});
  EXPECT_EQ(load(p256, bigX, true), invalid);

  // The scalar must be in range and belong to the stored point.
  const Bytes priv = std::dynamic_pointer_cast<ecdh::NistPrivateKey>(gen.privateKey)->scalar;
  // The scalar has no length prefix: it is whatever follows Y, so bytes joined to the public form
  // make a private form.
  auto withScalar = [&](const Bytes& scalar) {
    Bytes k = pub;
    k.insert(k.end(), scalar.begin(), scalar.end());
    return k;
  };
  EXPECT_FALSE(load(p256, withScalar(priv), false));
  Bytes otherScalar = priv;
  // Flipping the lowest bit gives d + 1 or d - 1, in practice still in range, so it is the
  // comparison with the stored point that refuses it.
  otherScalar.back() ^= 1;
  EXPECT_EQ(load(p256, withScalar(otherScalar), false), invalid);
  EXPECT_EQ(load(p256, withScalar({}), false), invalid);
  EXPECT_EQ(load(p256, withScalar(Bytes(32, 0)), false), invalid);
  EXPECT_EQ(load(p256, withScalar(Bytes(32, 0xFF)), false), invalid);  // above the order
  // Leading zero bytes in front of the scalar are the same number.
  Bytes padded(1, 0);
  padded.insert(padded.end(), priv.begin(), priv.end());
  EXPECT_FALSE(load(p256, withScalar(padded), false));
  // Bytes after Y of a public key are ignored.
  EXPECT_FALSE(load(p256, withScalar(otherScalar), true));

  // A P-256 key is not a P-384 key.
  auto p384 = NewInstance("ECDH-P384");
  // Both coordinates fit into P-384's 48 bytes, so the curve equation is what rules the point out.
  EXPECT_EQ(load(p384, pub, true), invalid);

  auto x = NewInstance("ECDH-X25519");
  const Bytes xFull = stored(x, generated(x)).key;
  Bytes x33(xFull.begin(), xFull.begin() + 33);
  EXPECT_FALSE(load(x, x33, true));
  EXPECT_EQ(load(x, x33, false), invalid);
  EXPECT_EQ(load(x, Bytes(xFull.begin(), xFull.begin() + 32), true), invalid);
  EXPECT_EQ(load(x, Bytes(xFull.begin(), xFull.end() - 1), false), invalid);
  Bytes xV0 = xFull;
  xV0[0] = 0;
  EXPECT_EQ(load(x, xV0, false), invalid);
  Bytes longer = xFull;
  longer.push_back(7);
  // With a NIST private key the extra byte would instead become part of the scalar.
  EXPECT_FALSE(load(x, longer, false));  // further bytes are ignored
}

TEST_F(ECDH, FailedLoadKeepsLoadedKeys) {
  for (const char* name : kCurves) {
    auto in = NewInstance(name);
    auto s = generated(in);
    // These are copies of the pointers, so the checks below demand the very same key objects, not
    // merely equal bytes.
    const auto pub = s.publicKey, priv = s.privateKey;
    s.key = {2, 0, 0};
    s.isPublic = false;
    EXPECT_TRUE(in->LoadKey(s)) << name;
    EXPECT_EQ(s.publicKey, pub) << name;
    EXPECT_EQ(s.privateKey, priv) << name;
  }
}

TEST_F(ECDH, WrongOrMissingKeysAreInvalid) {
  auto p256 = NewInstance("ECDH-P256");
  auto p384 = NewInstance("ECDH-P384");
  auto x = NewInstance("ECDH-X25519");
  auto a256 = generated(p256);
  auto a384 = generated(p384);
  auto ax = generated(x);
  TestSignet empty;
  const auto& invalid = tools::ErrInvalidKey();
  // Both NIST kinds share one class, so a cast cannot tell them apart; the curve pointer inside
  // the key can.
  EXPECT_EQ(p256->MakeSharedKey(a256, a384).error(), invalid);
  EXPECT_EQ(p256->MakeSharedKey(a384, a256).error(), invalid);
  // An empty signet holds null key pointers, which must give an error on either side.
  EXPECT_EQ(p256->MakeSharedKey(empty, a256).error(), invalid);
  EXPECT_EQ(p256->MakeSharedKey(a256, empty).error(), invalid);
  EXPECT_EQ(x->MakeSharedKey(a256, ax).error(), invalid);
  EXPECT_EQ(x->MakeSharedKey(ax, empty).error(), invalid);
  EXPECT_EQ(p256->StoreKey(empty), invalid);
  EXPECT_EQ(p384->StoreKey(a256), invalid);
  EXPECT_EQ(x->StoreKey(a256), invalid);
  // A private key of another kind beside a good public key.
  TestSignet mixed;
  mixed.publicKey = ax.publicKey;
  mixed.privateKey = a256.privateKey;
  // The public key alone would store well, so the foreign private key has to fail the whole call,
  // without leaving a partial result in key.
  EXPECT_EQ(x->StoreKey(mixed), invalid);
  EXPECT_TRUE(mixed.key.empty());
}

TEST_F(ECDH, KeysComeFromTheHelpersRandomSource) {
  for (const char* name : kCurves) {
    SCOPED_TRACE(name);
    auto in = NewInstance(name);
    FailingRandom failing;
    in.helper->random = &failing;
    TestSignet s;
    // The source's own error has to come back unchanged, with no half-made pair left in the
    // signet.
    EXPECT_EQ(in->GenerateKey(s), FailingRandom::Err());
    EXPECT_FALSE(s.publicKey || s.privateKey);

    // Two sources with the same start value deliver the same bytes, so equal keys show that no
    // other randomness enters generation.
    CountingRandom r1(7), r2(7);
    in.helper->random = &r1;
    auto a = generated(in);
    in.helper->random = &r2;
    auto b = generated(in);
    EXPECT_EQ(ToHex(stored(in, a).key), ToHex(stored(in, b).key));
  }
}

TEST_F(ECDH, BurnOverwritesLoadedKeys) {
  auto x = NewInstance("ECDH-X25519");
  auto s = generated(x);
  const Bytes before = stored(x, s).key;
  EXPECT_FALSE(x->BurnKey(s));
  auto pub = std::dynamic_pointer_cast<ecdh::X25519PublicKey>(s.publicKey);
  auto priv = std::dynamic_pointer_cast<ecdh::X25519PrivateKey>(s.privateKey);
  // Burning overwrites the key objects in place: the signet keeps its pointers, and other holders
  // of the same objects see the overwritten bytes too.
  EXPECT_EQ(pub->key, Bytes(32, 0xFF));
  EXPECT_EQ(priv->key, Bytes(32, 0xFF));
  EXPECT_NE(stored(x, s).key, before);

  auto p = NewInstance("ECDH-P521");
  auto n = generated(p);
  EXPECT_FALSE(p->BurnKey(n));
  auto np = std::dynamic_pointer_cast<ecdh::NistPublicKey>(n.publicKey);
  auto nk = std::dynamic_pointer_cast<ecdh::NistPrivateKey>(n.privateKey);
  // 521 bits need 66 bytes. Neither half stays usable: (0, 0) is not on the curve, and 528 set
  // bits exceed the order.
  EXPECT_EQ(np->x, Bytes(66, 0));
  EXPECT_EQ(np->y, Bytes(66, 0));
  EXPECT_EQ(nk->scalar, Bytes(66, 0xFF));
  // A burnt key is of no further use.
  auto other = generated(p);
  EXPECT_EQ(p->MakeSharedKey(n, other).error(), tools::ErrInvalidKey());

  TestSignet empty;
  EXPECT_FALSE(x->BurnKey(empty));
  EXPECT_FALSE(p->BurnKey(s));  // keys of another kind are skipped
}

}  // namespace
