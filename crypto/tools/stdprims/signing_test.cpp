/*
 * Tests the Ed25519 and RSA tools through tool instances and test signets: known answers, stored
 * key forms, refusal of malformed keys, security levels, wrapping, signing and burning. The
 * signing tests feed a fixed managed-hash sum to the tool, so the text passed to Sign does not
 * matter. The helpers storedOf and loaded turn keys into stored bytes and back, and most key tests
 * are built from them. The RsaTools tests share one generated key and its two stored forms, which
 * they must leave unchanged; tests that burn a key load their own copy first. An Error is true
 * when something failed, so EXPECT_FALSE on a call means success.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

#include "crypto/tools/all/all.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
namespace stdprims = crypto::tools::stdprims;
namespace ossl = crypto::tools::ossl;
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

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds the stored form by hand: the version byte 1 goes in front of the raw key bytes.
Bytes prefixed(const Bytes& b) {
  Bytes out{1};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A managed-hash sum that is whatever the test says.
struct fixedSum {
  // Shared and not copied, so a test can change the sum after the instance exists and the next
  // Sign or Verify sees the new bytes.
  std::shared_ptr<Bytes> sum = std::make_shared<Bytes>();
  // The returned function holds its own reference to the bytes, so it stays usable after the
  // fixedSum is gone, and it hands out a fresh copy per call.
  tools::HashSumFunc fn() const {
    return [s = sum] { return tools::Result<Bytes>(*s); };
  }
};

Instance signer(const char* tool, const char* hash, const fixedSum& sum) {
  return NewInstance(tool, hash, sum.fn());
}

// Stores the keys of a signet by way of a scratch signet, so from is not touched. With publicOnly
// the private key is left out, which makes StoreKey write the public form. The result carries the
// bytes and the flag but no loaded keys.
TestSignet storedOf(Instance& in, const TestSignet& from, bool publicOnly = false) {
  TestSignet s;
  s.publicKey = from.publicKey;
  if (!publicOnly) s.privateKey = from.privateKey;
  EXPECT_FALSE(in->StoreKey(s));
  return TestSignet(s.key, s.isPublic);
}

// Loads stored bytes into a new signet. The logic pointer lets the signet call back into the tool,
// so the instance has to outlive such calls.
TestSignet loaded(Instance& in, const Bytes& key, bool isPublic) {
  TestSignet s(key, isPublic);
  s.logic = in.logic.get();
  EXPECT_FALSE(in->LoadKey(s));
  return s;
}

// Fixture for tests that make their own keys and so do not pay for the shared RSA key of RsaTools.
class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tools::all::InitComponent(); }
};

// Generating an RSA key is slow, so it is done once per suite and shared through static pointers
// that are freed at the end.
class RsaTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::all::InitComponent();
    // One 2048-bit key for all RSA tests.
    auto in = NewInstance("RSA-PSS", "SHA2-256");
    // Key generation derives its size from this level: 112 gives 2048 bits, the smallest size in
    // the table.
    in.helper->maxSecurityLevel = 112;
    rsa = new TestSignet;
    ASSERT_FALSE(in->GenerateKey(*rsa));
    // The stored forms are kept as plain bytes, so each test can load a private copy and burn or
    // alter it freely.
    rsaStored = new Bytes(storedOf(in, *rsa).key);
    rsaPublic = new Bytes(storedOf(in, *rsa, true).key);
  }
  static void TearDownTestSuite() {
    delete rsa;
    delete rsaStored;
    delete rsaPublic;
  }

  static inline TestSignet* rsa = nullptr;
  static inline Bytes* rsaStored = nullptr;
  static inline Bytes* rsaPublic = nullptr;
};

// Ed25519

TEST_F(Signing, Ed25519KnownAnswers) {
  // RFC 8032 section 7.1, tests 1 to 3; the managed-hash sum is the message.
  struct {
    // All values are hex. An empty message is a valid case and leads to an empty managed-hash sum.
    const char *secret, *pub, *message, *signature;
  } const cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    fixedSum sum;
    *sum.sum = FromHex(c.message);
    auto in = signer("Ed25519", "BLAKE2b-256", sum);
    Bytes priv = FromHex(c.secret);
    const Bytes pub = FromHex(c.pub);
    // The 64-byte private key is the 32-byte seed followed by the 32-byte public key, and loading
    // checks that the two halves belong together.
    priv.insert(priv.end(), pub.begin(), pub.end());
    auto local = loaded(in, prefixed(priv), false);
    auto sig = in->Sign(text("ignored"), text("ignored"), local);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(ToHex(*sig), c.signature);
    // Verification uses a signet loaded from the public bytes alone, so it cannot lean on the
    // private key.
    auto remote = loaded(in, prefixed(pub), true);
    EXPECT_FALSE(in->Verify({}, {}, *sig, remote));
  }
}

TEST_F(Signing, Ed25519StoredKeys) {
  fixedSum sum;
  *sum.sum = text("digest");
  auto in = signer("Ed25519", "BLAKE2b-256", sum);
  TestSignet gen;
  ASSERT_FALSE(in->GenerateKey(gen));
  const auto full = storedOf(in, gen);
  const auto pub = storedOf(in, gen, true);
  // One version byte and two halves of 32 bytes make 65 for the private form; the public form is 1
  // + 32 = 33. The public half of the private form therefore starts at offset 33.
  ASSERT_EQ(full.key.size(), 65u);
  ASSERT_EQ(pub.key.size(), 33u);
  EXPECT_EQ(Bytes(full.key.begin() + 33, full.key.end()),
            Bytes(pub.key.begin() + 1, pub.key.end()));

  const Bytes sig = *in->Sign({}, {}, gen);
  auto back = loaded(in, full.key, false);
  EXPECT_EQ(storedOf(in, back).key, full.key);
  auto backPub = std::dynamic_pointer_cast<stdprims::Ed25519PublicKey>(back.publicKey);
  EXPECT_EQ(backPub->key, Bytes(full.key.begin() + 33, full.key.end()));
  EXPECT_FALSE(in->Verify({}, {}, sig, back));
  // Ed25519 signing is deterministic, so the reloaded key must produce identical bytes, which is a
  // stronger check than verifying alone.
  EXPECT_EQ(*in->Sign({}, {}, back), sig);

  auto pubOnly = loaded(in, pub.key, true);
  EXPECT_FALSE(pubOnly.privateKey);
  EXPECT_FALSE(in->Verify({}, {}, sig, pubOnly));
  EXPECT_EQ(storedOf(in, pubOnly, true).key, pub.key);

  const auto& invalid = tools::ErrInvalidKey();
  auto load = [&](Bytes key, bool isPublic) {
    TestSignet s(std::move(key), isPublic);
    return in->LoadKey(s);
  };
  // From here on each input breaks one rule: the private form flagged public, the public form
  // flagged private, one byte missing, an unknown version, and no bytes at all.
  EXPECT_EQ(load(Bytes(full.key.begin(), full.key.end()), true), invalid);
  EXPECT_EQ(load(pub.key, false), invalid);
  EXPECT_EQ(load(Bytes(full.key.begin(), full.key.end() - 1), false), invalid);
  Bytes v2 = full.key;
  v2[0] = 2;
  EXPECT_EQ(load(v2, false), invalid);
  EXPECT_EQ(load({}, true), invalid);
  // A seed whose public half belongs to another key.
  Bytes mismatched = full.key;
  // The length and version remain right; the flipped bit sits in the public half, so just the
  // comparison with the key derived from the seed can notice it.
  mismatched.back() ^= 1;
  EXPECT_EQ(load(mismatched, false), invalid);
}

TEST_F(Signing, Ed25519VerifyAndKeyChecks) {
  fixedSum sum;
  *sum.sum = text("the running hash");
  auto in = signer("Ed25519", "BLAKE2b-256", sum);
  TestSignet a;
  ASSERT_FALSE(in->GenerateKey(a));
  Bytes sig = *in->Sign({}, {}, a);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_FALSE(in->Verify({}, {}, sig, a));

  Bytes bad = sig;
  // Byte 10 lies in the first half of the 64-byte signature. A changed signature, a shortened one
  // and, further down, a changed sum must all give the same message.
  bad[10] ^= 4;
  EXPECT_EQ(in->Verify({}, {}, bad, a).Message(), "signature invalid");
  EXPECT_EQ(in->Verify({}, {}, Bytes(sig.begin(), sig.end() - 1), a).Message(),
            "signature invalid");
  *sum.sum = text("another hash");
  // The sum was replaced through the shared pointer, so the instance now verifies the untouched
  // signature against other bytes.
  EXPECT_EQ(in->Verify({}, {}, sig, a).Message(), "signature invalid");

  TestSignet shortKey;
  auto k = std::make_shared<stdprims::Ed25519PublicKey>();
  // One byte short of a public key. The key itself is at fault here, hence ErrInvalidKey and not
  // an invalid signature.
  k->key = Bytes(31, 1);
  shortKey.publicKey = k;
  EXPECT_EQ(in->Verify({}, {}, sig, shortKey), tools::ErrInvalidKey());

  TestSignet publicOnly;
  publicOnly.publicKey = a.publicKey;
  EXPECT_EQ(in->Sign({}, {}, publicOnly).error(), tools::ErrInvalidKey());
  TestSignet x25519;
  // A key of a different algorithm must be turned down by its type, in signing as well as in
  // storing.
  auto xin = NewInstance("ECDH-X25519");
  ASSERT_FALSE(xin->GenerateKey(x25519));
  EXPECT_EQ(in->Sign({}, {}, x25519).error(), tools::ErrInvalidKey());
  EXPECT_EQ(in->StoreKey(x25519), tools::ErrInvalidKey());

  // Without a managed hasher there is nothing to sign.
  auto bare = NewInstance("Ed25519", "BLAKE2b-256");
  EXPECT_EQ(bare->Sign({}, {}, a).error().Message(), "managed hash not configured");
  // The level depends on the hash tool too: a 256-bit digest gives 128, while SHA2-224 lowers it
  // to 112, half of its digest size.
  EXPECT_EQ(*bare->SecurityLevel(nullptr), 128);
  EXPECT_EQ(*NewInstance("Ed25519", "SHA2-224")->SecurityLevel(nullptr), 112);
}

TEST_F(Signing, Ed25519KeysFromHelperSourceAndBurn) {
  auto in = NewInstance("Ed25519", "BLAKE2b-256");
  FailingRandom failing;
  in.helper->random = &failing;
  TestSignet s;
  // The error of the random source has to come back unchanged, and the signet must stay without
  // keys.
  EXPECT_EQ(in->GenerateKey(s), FailingRandom::Err());
  EXPECT_FALSE(s.publicKey || s.privateKey);

  // The source counts up from 0, so the seed is predictable: the first 32 bytes of the private key
  // must be 00 to 1f, which proves that they come from the helper.
  CountingRandom r(0);
  in.helper->random = &r;
  ASSERT_FALSE(in->GenerateKey(s));
  auto priv = std::dynamic_pointer_cast<stdprims::Ed25519PrivateKey>(s.privateKey);
  EXPECT_EQ(Bytes(priv->key.begin(), priv->key.begin() + 32),
            FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));

  EXPECT_FALSE(in->BurnKey(s));
  // The key pointer was taken before burning, so the overwritten bytes can be inspected: all 64
  // private and 32 public bytes are 0xFF. Signing afterwards must refuse the key instead of using
  // that pattern as one.
  EXPECT_EQ(priv->key, Bytes(64, 0xFF));
  EXPECT_EQ(std::dynamic_pointer_cast<stdprims::Ed25519PublicKey>(s.publicKey)->key,
            Bytes(32, 0xFF));
  EXPECT_EQ(in->Sign({}, {}, s).error(), tools::ErrInvalidKey());
}

// RSA

TEST(RsaTables, SizeAndLevel) {
  // Checks both sides of each step: 112 still gives 2048 bits while 113 moves up to 3072, and 256
  // is the last level with a size.
  struct {
    int level, bits;
  } const sizes[] = {{0, 2048},   {112, 2048}, {113, 3072},  {128, 3072},
                     {129, 7680}, {192, 7680}, {193, 15360}, {256, 15360}};
  for (const auto& c : sizes) EXPECT_EQ(*stdprims::getRSAKeySizeBySecurityLevel(c.level), c.bits);
  auto tooHigh = stdprims::getRSAKeySizeBySecurityLevel(257);
  ASSERT_FALSE(tooHigh);
  EXPECT_EQ(tooHigh.error().Message(),
            "invalid security level of 257 for rsa key - rsa based cryptography is only available "
            "for levels 112 to 256 (recommended only up to 192)");

  // The opposite direction rounds down, so one bit below a step drops a level: 15360 bits give 256
  // and 15359 give 192.
  struct {
    int bits, level;
  } const levels[] = {{20000, 256}, {15360, 256}, {15359, 192}, {7680, 192}, {7679, 128},
                      {4096, 128},  {3072, 128},  {3071, 112},  {2048, 112}, {2047, 80},
                      {1024, 80},   {1023, 56},   {512, 56}};
  for (const auto& c : levels) EXPECT_EQ(*stdprims::getSecurityLevelByRSAKeySize(c.bits), c.level);
  // 504 bits are 63 whole bytes, the largest byte-sized modulus below the 512-bit minimum.
  auto tooSmall = stdprims::getSecurityLevelByRSAKeySize(504);
  ASSERT_FALSE(tooSmall);
  EXPECT_EQ(tooSmall.error().Message(),
            "rsa key is too small (504 bits) and can be broken trivially");
}

TEST_F(RsaTools, SecurityLevelOfKeys) {
  auto in = NewInstance("RSA-PSS", "SHA2-256");
  EXPECT_EQ(*in->SecurityLevel(nullptr), 0);
  EXPECT_EQ(*in->SecurityLevel(rsa), 112);

  // The modulus size counts in whole bytes.
  auto withModulusBits = [](int bits) {
    auto pub = std::make_shared<stdprims::RsaPublicKey>();
    pub->n.reset(BN_new());
    BN_set_bit(pub->n.get(), bits - 1);
    TestSignet s;
    s.publicKey = pub;
    return s;
  };
  // 2047 bits fill 256 bytes and count as 2048, so the level is 112 and not the 80 that the table
  // gives for 2047. In the same way 511 bits count as 512, while 504 gain nothing from rounding.
  auto s2047 = withModulusBits(2047);
  EXPECT_EQ(*in->SecurityLevel(&s2047), 112);
  auto s511 = withModulusBits(511);
  EXPECT_EQ(*in->SecurityLevel(&s511), 56);
  auto s504 = withModulusBits(504);
  EXPECT_EQ(in->SecurityLevel(&s504).error().Message(),
            "rsa key is too small (504 bits) and can be broken trivially");

  // A signet without a loaded key is asked to load it.
  TestSignet unloaded(*rsaPublic, true);
  unloaded.logic = in.logic.get();
  EXPECT_EQ(*in->SecurityLevel(&unloaded), 112);
  // Exactly one load shows that SecurityLevel went through the signet and did not repeat the call.
  EXPECT_EQ(unloaded.loadCalls, 1);
  // The version byte is right but the two bytes after it are no RSA key, so the load error must
  // appear inside the message of SecurityLevel.
  TestSignet broken(Bytes{1, 2, 3}, true);
  broken.logic = in.logic.get();
  EXPECT_EQ(in->SecurityLevel(&broken).error().Message(),
            "failed to load key to calculate security level: invalid key");
  TestSignet ed;
  ASSERT_FALSE(NewInstance("Ed25519", "SHA2-256")->GenerateKey(ed));
  EXPECT_EQ(in->SecurityLevel(&ed).error(), tools::ErrInvalidKey());
}

TEST_F(RsaTools, Generation) {
  auto pub = std::dynamic_pointer_cast<stdprims::RsaPublicKey>(rsa->publicKey);
  auto priv = std::dynamic_pointer_cast<stdprims::RsaPrivateKey>(rsa->privateKey);
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(BN_num_bits(pub->n.get()), 2048);
  EXPECT_TRUE(BN_is_word(pub->e.get(), 65537));
  // Compares addresses, not values: the public key handed to the signet is the object inside the
  // private key, with shared ownership.
  EXPECT_EQ(pub.get(), &priv->pub);  // the private key's own public part
  EXPECT_TRUE(priv->extra.empty());

  auto in = NewInstance("RSA-OAEP", "SHA2-256");
  // One above the highest level. The request must fail before any key reaches the signet.
  in.helper->maxSecurityLevel = 257;
  TestSignet s;
  EXPECT_EQ(in->GenerateKey(s).Message(),
            "invalid security level of 257 for rsa key - rsa based cryptography is only available "
            "for levels 112 to 256 (recommended only up to 192)");
  EXPECT_FALSE(s.publicKey || s.privateKey);

  // Every random byte of the generation comes from the helper's source.
  in.helper->maxSecurityLevel = 112;
  FailingRandom failing;
  in.helper->random = &failing;
  EXPECT_EQ(in->GenerateKey(s), FailingRandom::Err());
  EXPECT_FALSE(s.publicKey || s.privateKey);
  // Two sources starting at the same value must lead to the same key. A single byte drawn from
  // elsewhere would make the stored forms differ.
  CountingRandom r1(3), r2(3);
  TestSignet a, b;
  in.helper->random = &r1;
  ASSERT_FALSE(in->GenerateKey(a));
  in.helper->random = &r2;
  ASSERT_FALSE(in->GenerateKey(b));
  EXPECT_EQ(storedOf(in, a).key, storedOf(in, b).key);
}

TEST_F(RsaTools, StoredKeysRoundTrip) {
  auto in = NewInstance("RSA-OAEP", "SHA2-256");
  // Loading and storing again must reproduce the bytes exactly, and the public form taken from the
  // private key must equal the one stored on its own.
  auto full = loaded(in, *rsaStored, false);
  ASSERT_TRUE(full.privateKey);
  EXPECT_EQ(storedOf(in, full).key, *rsaStored);
  EXPECT_EQ(storedOf(in, full, true).key, *rsaPublic);
  auto pub = loaded(in, *rsaPublic, true);
  EXPECT_FALSE(pub.privateKey);
  EXPECT_EQ(storedOf(in, pub, true).key, *rsaPublic);
  // PKCS #1 DER: a SEQUENCE right after the version.
  EXPECT_EQ((*rsaStored)[0], 1);
  EXPECT_EQ((*rsaStored)[1], 0x30);

  const auto& invalid = tools::ErrInvalidKey();
  auto load = [&](Bytes key, bool isPublic) {
    TestSignet s(std::move(key), isPublic);
    return in->LoadKey(s);
  };
  // The flag has to match the content in both directions, so a private key cannot slip in as a
  // public one.
  EXPECT_EQ(load(*rsaStored, true), invalid);
  EXPECT_EQ(load(*rsaPublic, false), invalid);
  Bytes v2 = *rsaStored;
  v2[0] = 2;
  EXPECT_EQ(load(v2, false), invalid);
  EXPECT_EQ(load(Bytes(rsaStored->begin(), rsaStored->end() - 1), false), invalid);
  // The DER in front of the extra byte is complete and valid; the load fails because decode
  // requires the whole input to be consumed.
  Bytes trailing = *rsaPublic;
  trailing.push_back(0);
  EXPECT_EQ(load(trailing, true), invalid);
  EXPECT_EQ(load({1}, true), invalid);
  // 40000 bytes exceed the 16384-byte limit on the DER, so the size check refuses them before the
  // decoder runs.
  Bytes huge(40000, 0x30);
  huge[0] = 1;
  EXPECT_EQ(load(huge, false), invalid);
}

// der builds a PKCS #1 private key of the given numbers, consistent or not.
Bytes der(const std::vector<std::pair<const char*, const BIGNUM*>>& numbers) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder may keep references to the numbers until the parameter array is made, so they must
  // stay alive up to that call.
  for (auto [name, bn] : numbers) OSSL_PARAM_BLD_push_BN(bld, name, bn);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  // This import has to accept numbers that do not fit together. That is what lets the tests below
  // produce well-formed DER with wrong contents.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ectx, &data, &len), 1);
  Bytes out{1};
  out.insert(out.end(), data, data + len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ectx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

TEST_F(RsaTools, LoadChecksTheNumbers) {
  auto in = NewInstance("RSA-PSS", "SHA2-256");
  auto k = std::dynamic_pointer_cast<stdprims::RsaPrivateKey>(rsa->privateKey);
  ossl::BN one(BN_new()), off(BN_new());
  BN_one(one.get());
  using numbers = std::vector<std::pair<const char*, const BIGNUM*>>;
  // Returns the stored form of the shared key with the named number swapped for value; the other
  // numbers stay as generated.
  auto with = [&](const char* name, const BIGNUM* value) {
    numbers n{{OSSL_PKEY_PARAM_RSA_N, k->pub.n.get()},
              {OSSL_PKEY_PARAM_RSA_E, k->pub.e.get()},
              {OSSL_PKEY_PARAM_RSA_D, k->d.get()},
              {OSSL_PKEY_PARAM_RSA_FACTOR1, k->p.get()},
              {OSSL_PKEY_PARAM_RSA_FACTOR2, k->q.get()},
              {OSSL_PKEY_PARAM_RSA_EXPONENT1, k->dp.get()},
              {OSSL_PKEY_PARAM_RSA_EXPONENT2, k->dq.get()},
              {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k->qinv.get()}};
    for (auto& [nm, v] : n) {
      if (std::string(nm) == name) v = value;
    }
    return der(n);
  };
  auto load = [&](Bytes key) {
    TestSignet s(std::move(key), false);
    return in->LoadKey(s);
  };
  // The unchanged numbers must load. Otherwise the refusals in the loop could stem from the way
  // der builds the key.
  EXPECT_FALSE(load(with("", nullptr)));
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    const BIGNUM* orig = nullptr;
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_N) orig = k->pub.n.get();
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_D) orig = k->d.get();
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_FACTOR1) orig = k->p.get();
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_EXPONENT1) orig = k->dp.get();
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_EXPONENT2) orig = k->dq.get();
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_COEFFICIENT1) orig = k->qinv.get();
    // Adding one twice gives the original plus 2, which keeps odd numbers odd and even ones even.
    // A change of n shows up in the final product, one of an exponent in the comparison with d,
    // and one of the coefficient in the inverse check.
    BN_add(off.get(), orig, one.get());
    BN_add(off.get(), off.get(), one.get());
    EXPECT_EQ(load(with(name, off.get())), tools::ErrInvalidKey()) << name;
  }
}

// The tool generates keys with two primes, so a key with three is made with OpenSSL directly and
// brought in by loading.
TEST_F(Signing, RsaMultiPrimeKeys) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3);
  ASSERT_EQ(EVP_PKEY_generate(ctx, &pkey), 1);
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(OSSL_ENCODER_to_data(ectx, &data, &len), 1);
  // Same layout as the tool's own stored form, so the bytes can be compared after loading and
  // storing again.
  Bytes key{1};
  key.insert(key.end(), data, data + len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ectx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);

  fixedSum sum;
  *sum.sum = Bytes(32, 5);
  auto in = signer("RSA-PSS", "SHA2-256", sum);
  auto s = loaded(in, key, false);
  auto priv = std::dynamic_pointer_cast<stdprims::RsaPrivateKey>(s.privateKey);
  ASSERT_TRUE(priv);
  // The first two primes have their own fields; just the third goes into extra. Signing and
  // verifying then show that the key still works with it.
  ASSERT_EQ(priv->extra.size(), 1u);
  EXPECT_EQ(storedOf(in, s).key, key);
  const Bytes sig = *in->Sign({}, {}, s);
  EXPECT_FALSE(in->Verify({}, {}, sig, s));

  EXPECT_FALSE(in->BurnKey(s));
  // The burned key must have lost the third prime with its exponent and coefficient too, not just
  // the fields of a two-prime key.
  EXPECT_TRUE(BN_is_zero(priv->extra[0].r.get()));
  EXPECT_TRUE(BN_is_zero(priv->extra[0].d.get()));
  EXPECT_TRUE(BN_is_zero(priv->extra[0].t.get()));
}

TEST_F(RsaTools, Oaep) {
  auto in = NewInstance("RSA-OAEP", "SHA2-256");
  auto full = loaded(in, *rsaStored, false);
  auto pub = loaded(in, *rsaPublic, true);
  // 190 is the longest key that fits: 256 modulus bytes less two 32-byte digests and 2. The
  // wrapped form is as long as the modulus whatever the input length.
  for (size_t n : {16u, 32u, 190u}) {
    Bytes key(n);
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
    auto wrapped = in->EncapsulateKey(key, pub);
    ASSERT_TRUE(wrapped) << wrapped.error().Message();
    EXPECT_EQ(wrapped->size(), 256u);
    EXPECT_EQ(*in->UnwrapKey(*wrapped, full), key);
  }
  // One byte over the limit. The advised size is 8 · (191 + 64 + 2) = 2056 bits.
  auto tooLong = in->EncapsulateKey(Bytes(191, 1), pub);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(),
            "key too long for encapsulation (rsa key would need to be at least 2056 bits in size "
            "to hold a key of 191 bytes)");

  Bytes wrapped = *in->EncapsulateKey(Bytes(16, 7), pub);
  EXPECT_NE(*in->EncapsulateKey(Bytes(16, 7), pub), wrapped);  // random padding
  // One flipped bit changes the whole decrypted block, so the padding check has to fail. The call
  // after it uses a signet without a private key and must stop before any decryption.
  wrapped[100] ^= 1;
  EXPECT_FALSE(in->UnwrapKey(wrapped, full));
  EXPECT_EQ(in->UnwrapKey(wrapped, pub).error(), tools::ErrInvalidKey());
  TestSignet empty;
  EXPECT_EQ(in->EncapsulateKey(Bytes(16, 7), empty).error(), tools::ErrInvalidKey());

  // Another hash gives another padding; the wrapped key opens only with it.
  auto sha512 = NewInstance("RSA-OAEP", "SHA2-512");
  Bytes w512 = *sha512->EncapsulateKey(Bytes(16, 7), pub);
  EXPECT_EQ(*sha512->UnwrapKey(w512, full), Bytes(16, 7));
  EXPECT_FALSE(in->UnwrapKey(w512, full));

  // The hash tool exists in this program but has no OpenSSL name, so the failure has to come from
  // the name lookup with a clear message.
  auto blake = NewInstance("RSA-OAEP", "BLAKE2b-256");
  EXPECT_EQ(blake->EncapsulateKey(Bytes(16, 7), pub).error().Message(),
            "RSA-OAEP cannot use the hash tool BLAKE2b-256: OpenSSL has no such digest");

  // Placed last because the helper keeps pointing at the failing source. Wrapping needs a random
  // seed, so the source's own error must surface.
  FailingRandom failing;
  in.helper->random = &failing;
  EXPECT_EQ(in->EncapsulateKey(Bytes(16, 7), pub).error(), FailingRandom::Err());
}

TEST_F(RsaTools, Pss) {
  fixedSum sum;
  *sum.sum = Bytes(32, 0x42);
  auto in = signer("RSA-PSS", "SHA2-256", sum);
  auto full = loaded(in, *rsaStored, false);
  auto pub = loaded(in, *rsaPublic, true);
  const Bytes sig = *in->Sign({}, {}, full);
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_NE(*in->Sign({}, {}, full), sig);  // a random salt
  EXPECT_FALSE(in->Verify({}, {}, sig, pub));
  Bytes bad = sig;
  // Verify returns an Error that is true on failure, so EXPECT_TRUE here and after the changed sum
  // means that the signature was refused.
  bad[5] ^= 1;
  EXPECT_TRUE(in->Verify({}, {}, bad, pub));
  (*sum.sum)[0] ^= 1;
  EXPECT_TRUE(in->Verify({}, {}, sig, pub));
  EXPECT_EQ(in->Sign({}, {}, pub).error(), tools::ErrInvalidKey());

  // Each sum is sized to the digest of its hash tool, since OpenSSL refuses an input whose length
  // does not match the digest.
  for (const char* hash : {"SHA2-384", "SHA2-512", "SHA3-256"}) {
    fixedSum s;
    *s.sum = Bytes(static_cast<size_t>((*crypto::hashtools::Get(hash))->DigestSize), 9);
    auto h = signer("RSA-PSS", hash, s);
    auto signature = h->Sign({}, {}, full);
    ASSERT_TRUE(signature) << hash << ": " << signature.error().Message();
    EXPECT_FALSE(h->Verify({}, {}, *signature, pub)) << hash;
  }

  fixedSum bsum;
  *bsum.sum = Bytes(32, 1);
  auto blake = signer("RSA-PSS", "BLAKE2b-256", bsum);
  EXPECT_EQ(blake->Sign({}, {}, full).error().Message(),
            "RSA-PSS cannot use the hash tool BLAKE2b-256: OpenSSL has no such digest");
  auto blake2s = signer("RSA-PSS", "BLAKE2s-256", bsum);
  auto refused = blake2s->Sign({}, {}, full);
  ASSERT_FALSE(refused);
  // Compares just the start of the message, which is the same whether the name lookup or the setup
  // of the signature turns the digest down.
  EXPECT_TRUE(refused.error().Message().starts_with("RSA-PSS cannot use the hash tool BLAKE2s-256"))
      << refused.error().Message();

  // An instance made without a sum function. Sign asks for the sum before it touches OpenSSL, so
  // this is the error that must appear.
  auto noSum = NewInstance("RSA-PSS", "SHA2-256");
  EXPECT_EQ(noSum->Sign({}, {}, full).error().Message(), "managed hash not configured");
}

TEST_F(RsaTools, BurnZeroesEveryNumber) {
  auto in = NewInstance("RSA-PSS", "SHA2-256");
  auto s = loaded(in, *rsaStored, false);
  // Held separately from the signet, so the number fields can be read after the burn.
  auto priv = std::dynamic_pointer_cast<stdprims::RsaPrivateKey>(s.privateKey);
  EXPECT_FALSE(in->BurnKey(s));
  for (const ossl::BN* b : {&priv->pub.n, &priv->pub.e, &priv->d, &priv->p, &priv->q, &priv->dp,
                            &priv->dq, &priv->qinv}) {
    EXPECT_TRUE(BN_is_zero(b->get()));
  }
  EXPECT_FALSE(priv->pkey);
  // The OpenSSL key is gone, so storing must fail; otherwise the zeroed numbers could overwrite a
  // good stored key.
  EXPECT_EQ(in->StoreKey(s), tools::ErrInvalidKey());

  // A key loaded as public owns its OpenSSL key itself and takes the other branch of BurnKey, so
  // it is checked on its own.
  auto pubOnly = loaded(in, *rsaPublic, true);
  auto pub = std::dynamic_pointer_cast<stdprims::RsaPublicKey>(pubOnly.publicKey);
  EXPECT_FALSE(in->BurnKey(pubOnly));
  EXPECT_TRUE(BN_is_zero(pub->n.get()));
  EXPECT_TRUE(BN_is_zero(pub->e.get()));

  TestSignet other;
  ASSERT_FALSE(NewInstance("ECDH-X25519")->GenerateKey(other));
  EXPECT_FALSE(in->BurnKey(other));  // not an RSA key: skipped
}

}  // namespace
