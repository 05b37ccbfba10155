/*
 * Runs the ciphers and MACs, created by tool name, against published test vectors and against the
 * rules callers depend on: where streams continue or restart, what an AEAD refuses, and which
 * calls fail before Setup or after Reset. feed() replaces the helper's key source with a fixed
 * byte string, and ready() runs Setup on it, so a test chooses key and nonce by writing them one
 * after the other. The registered tools are initialised once for the suite, before the first
 * instance is made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/tools/all/all.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
namespace errors = foundation::errors;
using foundation::Error;
using tools::Bytes;
using tools::testing::FromHex;
using tools::testing::Instance;
using tools::testing::NewInstance;
using tools::testing::ToHex;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// feed makes the helper hand out exactly these bytes as keys and nonces,
// in order, and fail once they are used up.
void feed(Instance& in, Bytes stream) {
  // The position lives behind a shared pointer because the lambda's own captures are const when it
  // is called, and so that copies of the lambda keep drawing from one common position.
  auto pos = std::make_shared<size_t>(0);
  in.helper->keyStream = [stream = std::move(stream), pos](std::span<uint8_t> out) -> Error {
    // A request for more than is left fails as a whole, and the position stays where it was.
    if (*pos + out.size() > stream.size()) return errors::New("key stream used up");
    std::copy_n(stream.begin() + *pos, out.size(), out.begin());
    *pos += out.size();
    return Error();
  };
}

Instance ready(const char* tool, const Bytes& keyAndNonce, const char* hash = "") {
  Instance in = NewInstance(tool, hash);
  feed(in, keyAndNonce);
  // An Error is true when something went wrong, so EXPECT_FALSE here means that Setup succeeded.
  EXPECT_FALSE(in->Setup()) << tool;
  return in;
}

class Ciphers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tools::all::InitComponent(); }
};

TEST_F(Ciphers, AesCtrKnownAnswers) {
  // NIST SP 800-38A F.5.1, F.5.3 and F.5.5.
  const Bytes counter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc119"
      "1a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct {
    const char* tool;
    const char* key;
    const char* cipher;
  } const cases[] = {
      {"AES128-CTR", "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f0902"
       "0db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"AES192-CTR", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e941e36b26bd1ebc670d1bd1d66"
       "5620abf74f78a7f6d29809585a97daec58c6b050"},
      {"AES256-CTR", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba"
       "2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    auto enc = ready(c.tool, concat({FromHex(c.key), counter}));
    EXPECT_EQ(ToHex(*enc->Encrypt(plain)), c.cipher) << c.tool;
    // Decrypting needs an instance of its own: the stream of the first has already moved on by 64
    // bytes.
    auto dec = ready(c.tool, concat({FromHex(c.key), counter}));
    EXPECT_EQ(ToHex(*dec->Decrypt(FromHex(c.cipher))), ToHex(plain)) << c.tool;
  }
}

TEST_F(Ciphers, AesCtrStreamContinuesAcrossCalls) {
  const Bytes kn = concat({Bytes(16, 1), Bytes(16, 2)});
  Bytes data(30);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto whole = ready("AES128-CTR", kn);
  const Bytes all = *whole->Encrypt(data);
  auto split = ready("AES128-CTR", kn);
  // The cut at byte 10 falls inside the first 16-byte block, so the second call has to use the six
  // key stream bytes left over before it starts a new block.
  const Bytes first = *split->Encrypt(Bytes(data.begin(), data.begin() + 10));
  const Bytes second = *split->Encrypt(Bytes(data.begin() + 10, data.end()));
  EXPECT_EQ(concat({first, second}), all);

  // The counter is one 128-bit number: it carries into the upper half.
  Bytes iv(16, 0);
  // The counter starts as eight 00 bytes and eight FF bytes. Adding one for the second block
  // clears the lower half and carries a 1 into byte 7, which is the value that next holds.
  std::fill(iv.begin() + 8, iv.end(), 0xFF);
  auto carry = ready("AES128-CTR", concat({Bytes(16, 1), iv}));
  // Encrypting zeros yields the bare key stream, so its second block can be compared with the
  // first block of a stream started at the carried counter.
  const Bytes twoBlocks = *carry->Encrypt(Bytes(32, 0));
  Bytes next(16, 0);
  next[7] = 1;
  auto second2 = ready("AES128-CTR", concat({Bytes(16, 1), next}));
  EXPECT_EQ(Bytes(twoBlocks.begin() + 16, twoBlocks.end()), *second2->Encrypt(Bytes(16, 0)));
}

TEST_F(Ciphers, GcmKnownAnswers) {
  // Test cases 3, 4 and 16 of the GCM paper (McGrew and Viega).
  const Bytes iv = FromHex("cafebabefacedbaddecaf888");
  const Bytes plain = FromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b391aafd255");
  const Bytes ad = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes k128 = FromHex("feffe9928665731c6d6a8f9467308308");
  struct {
    const char* tool;
    Bytes key;
    Bytes plain, ad;
    const char* sealed;
  } const cases[] = {
      {"AES128-GCM",
       k128,
       plain,
       {},
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
       "ac84aa051ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {"AES128-GCM", k128, Bytes(plain.begin(), plain.begin() + 60), ad,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
       "ac84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
      {"AES256-GCM", concat({k128, k128}), Bytes(plain.begin(), plain.begin() + 60), ad,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto in = ready(c.tool, concat({c.key, iv}));
    EXPECT_EQ(ToHex(*in->AuthenticatedEncrypt(c.plain, c.ad)), c.sealed) << c.tool;
    // The nonce stays until the next Setup, so opening works on the same
    // instance.
    EXPECT_EQ(*in->AuthenticatedDecrypt(FromHex(c.sealed), c.ad), c.plain) << c.tool;
  }
}

TEST_F(Ciphers, ChaCha20Poly1305KnownAnswer) {
  // RFC 8439 section 2.8.2.
  Bytes key(32);
  // The key bytes run from 0x80 to 0x9f.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const Bytes nonce = FromHex("070000004041424344454647");
  const Bytes ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // The last 32 hex digits are the tag, which AuthenticatedEncrypt appends to the ciphertext.
  const std::string sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto in = ready("CHACHA20-POLY1305", concat({key, nonce}));
  EXPECT_EQ(ToHex(*in->AuthenticatedEncrypt(plain, ad)), sealed);
  EXPECT_EQ(*in->AuthenticatedDecrypt(FromHex(sealed), ad), plain);
}

TEST_F(Ciphers, AeadOpensOnlyWhatWasSealed) {
  for (const char* tool : {"AES128-GCM", "AES192-GCM", "AES256-GCM", "CHACHA20-POLY1305"}) {
    SCOPED_TRACE(tool);
    // The longest need is a 32-byte key and a 12-byte nonce, 44 in all. AES128-GCM draws only 28
    // of them and AES192-GCM 36; the bytes are all equal, so the rest does not matter.
    const Bytes kn(44, 0x5A);
    Bytes plain(100);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3);
    const Bytes ad = text("header");
    auto in = ready(tool, kn);
    Bytes sealed = *in->AuthenticatedEncrypt(plain, ad);
    EXPECT_EQ(sealed.size(), 116u);
    EXPECT_EQ(*in->AuthenticatedDecrypt(sealed, ad), plain);

    // Takes the data by value, so sealed stays intact for the next case, and insists on the exact
    // message, so that a failure for some other reason does not count as a refusal.
    auto refused = [&](Bytes data, const Bytes& withAd) {
      auto r = in->AuthenticatedDecrypt(std::move(data), withAd);
      return !r && r.error().Message() == "message authentication failed";
    };
    Bytes flipped = sealed;
    // Byte 3 lies in the ciphertext; the next case changes the last byte, which belongs to the
    // tag.
    flipped[3] ^= 1;
    EXPECT_TRUE(refused(flipped, ad));
    Bytes badTag = sealed;
    badTag.back() ^= 0x80;
    EXPECT_TRUE(refused(badTag, ad));
    EXPECT_TRUE(refused(sealed, text("headex")));
    // 15 bytes cannot hold a tag and are refused by the length check. The case after it passes
    // that check with 115 bytes and fails on the tag, as everything has moved by one.
    EXPECT_TRUE(refused(Bytes(sealed.begin(), sealed.begin() + 15), ad));
    EXPECT_TRUE(refused(Bytes(sealed.begin() + 1, sealed.end()), ad));

    // Empty data seals to the tag alone.
    Bytes tagOnly = *in->AuthenticatedEncrypt({}, ad);
    EXPECT_EQ(tagOnly.size(), 16u);
    // A message of exactly 16 bytes is valid and opens to an empty value, which is different from
    // an error.
    EXPECT_EQ(in->AuthenticatedDecrypt(tagOnly, ad)->size(), 0u);

    // With spare room the tag goes behind the data in the same buffer.
    Bytes roomy = plain;
    // Sealing needs 116 bytes, so a capacity of 200 lets the buffer grow without moving.
    roomy.reserve(200);
    const uint8_t* storage = roomy.data();
    Bytes out = *in->AuthenticatedEncrypt(std::move(roomy), ad);
    // The same address proves that the buffer went in and came back by move and was sealed in
    // place; a copy or a reallocation would change it.
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(out, sealed);

    // After Reset the cipher holds no key until the next Setup.
    EXPECT_FALSE(in->Reset());
    // A Result is true when it holds a value, the opposite of an Error, so this expects sealing to
    // fail.
    EXPECT_FALSE(in->AuthenticatedEncrypt(plain, ad));
  }
}

TEST_F(Ciphers, SetupFailures) {
  // A helper that cannot give keys makes Setup fail with its error.
  for (const char* tool :
       {"AES128-CTR", "AES256-GCM", "CHACHA20-POLY1305", "SALSA20", "POLY1305"}) {
    // feed() is left out on purpose, so the helper has no source of keys.
    auto in = NewInstance(tool);
    Error err = in->Setup();
    ASSERT_TRUE(err) << tool;
    EXPECT_EQ(err.Message(), "helper has no key derivation") << tool;
  }
  auto hmac = NewInstance("HMAC", "SHA2-256");
  EXPECT_TRUE(hmac->Setup());

  // Keys of a wrong size, as a helper with another key size would give.
  for (const char* tool : {"AES128-GCM", "AES128-CTR", "CHACHA20-POLY1305"}) {
    auto in = NewInstance(tool);
    // The size is changed in a local copy of the tool's info, and the helper is pointed at that
    // copy, so the original info keeps its key size for other tests.
    tools::ToolInfo odd = *in.helper->info;
    odd.KeySize = 20;
    in.helper->info = &odd;
    // 64 bytes cover a 20-byte key and a nonce of up to 16 bytes. Setup draws both before it looks
    // at the key size, so a shorter stream could fail with "key stream used up" instead.
    feed(in, Bytes(64, 1));
    Error err = in->Setup();
    ASSERT_TRUE(err) << tool;
    EXPECT_EQ(err.Message(), "invalid key size 20") << tool;
  }
}

TEST_F(Ciphers, Salsa20) {
  // eSTREAM, Salsa20/20 with 256-bit keys, set 1, vector 0.
  Bytes key(32, 0);
  key[0] = 0x80;
  auto in = ready("SALSA20", concat({key, Bytes(8, 0)}));
  // With zeros as input the output is the key stream itself, 64 bytes or one Salsa20 block.
  EXPECT_EQ(ToHex(*in->Encrypt(Bytes(64, 0))),
            "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844b22c97559e2723c7cbbd3f"
            "e4fc8d9a0744652a83e72a9c461876af4d7ef1a117");
  // Every call starts at the beginning of the key stream.
  const Bytes plain = text("attack at dawn, or at noon");
  const Bytes once = *in->Encrypt(plain);
  EXPECT_NE(once, plain);
  // Encrypting twice gives the plaintext back only because the second call uses the same key
  // stream from its start.
  EXPECT_EQ(*in->Encrypt(once), plain);
  EXPECT_EQ(*in->Decrypt(once), plain);
  EXPECT_FALSE(in->Reset());
}

TEST_F(Ciphers, Poly1305) {
  // RFC 8439 section 2.5.2.
  const Bytes key = FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  auto in = ready("POLY1305", key);
  EXPECT_EQ(ToHex(*in->MAC(text("Cryptographic Forum Research Group"), {})),
            "a8061dc1305136c6c22b8baf0c0127a9");
  // The first MAC used up the key, so even another message is refused until Reset and Setup have
  // run.
  auto again = in->MAC(text("x"), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "key reuse detected");

  // Data and associated data are MACed as one string.
  EXPECT_FALSE(in->Reset());
  // The first stream is used up by now. Setup runs twice below and draws 32 bytes each time, so
  // the key is supplied twice to put both tags under the same key.
  feed(in, concat({key, key}));
  ASSERT_FALSE(in->Setup());
  const Bytes split = *in->MAC(text("ab"), text("c"));
  EXPECT_FALSE(in->Reset());
  ASSERT_FALSE(in->Setup());
  EXPECT_EQ(*in->MAC(text("abc"), {}), split);

  auto fresh = NewInstance("POLY1305");
  auto early = fresh->MAC(text("x"), {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "key not initialized");
  // Reset succeeds on an instance that was never set up, but does not make it usable.
  EXPECT_FALSE(fresh->Reset());
  EXPECT_EQ(fresh->MAC(text("x"), {}).error().Message(), "key not initialized");
}

TEST_F(Ciphers, HmacKnownAnswers) {
  // RFC 4231 test cases 1, 2, 4, 6 and 7.
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string bigData =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  // The key of the third case, the bytes 1 to 25.
  Bytes k4(25);
  for (size_t i = 0; i < k4.size(); ++i) k4[i] = static_cast<uint8_t>(i + 1);
  struct {
    Bytes key, data;
    const char *sha256, *sha512;
  } const cases[] = {
      {Bytes(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274e"
       "aea3f4e4be9d914eeb61f1702e696c203a126854"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
       "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {k4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275c"
       "c5788063a5f19741120c4f2de2adebeb10a298dd"},
      {Bytes(131, 0xaa), text(big),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
       "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {Bytes(131, 0xaa), text(bigData),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55"
       "c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    for (auto [hash, want] : {std::pair{"SHA2-256", c.sha256}, std::pair{"SHA2-512", c.sha512}}) {
      auto in = NewInstance("HMAC", hash);
      // The HMAC key length comes from the helper's default, so it has to match the vector before
      // Setup draws the key.
      in.helper->defaultKeySize = static_cast<int>(c.key.size());
      feed(in, c.key);
      ASSERT_FALSE(in->Setup());
      EXPECT_EQ(ToHex(*in->MAC(c.data, {})), want) << hash;
    }
  }
}

TEST_F(Ciphers, HmacSizesLevelsAndAssociatedData) {
  // The expected level is half the digest length in bits: 32 bytes are 256 bits and give 128, 48
  // bytes give 192, and 64 give 256.
  for (auto [hash, size, level] :
       {std::tuple{"SHA2-256", 32u, 128}, std::tuple{"SHA2-384", 48u, 192},
        std::tuple{"BLAKE2b-256", 32u, 128}, std::tuple{"SHA3-512", 64u, 256}}) {
    auto in = NewInstance("HMAC", hash);
    feed(in, concat({Bytes(16, 9), Bytes(16, 10)}));  // two keys of the default size
    ASSERT_FALSE(in->Setup());
    const Bytes split = *in->MAC(text("ab"), text("c"));
    EXPECT_EQ(split.size(), size) << hash;
    // A second MAC under the same key is allowed here, where Poly1305 would report key reuse.
    EXPECT_EQ(*in->MAC(text("abc"), {}), split) << hash;
    EXPECT_EQ(*in->SecurityLevel(nullptr), level) << hash;
    EXPECT_FALSE(in->Reset());
    // This Setup draws the second 16 bytes of the stream, so the same message must now get another
    // tag.
    ASSERT_FALSE(in->Setup());
    EXPECT_NE(*in->MAC(text("abc"), {}), split) << hash;  // a new key
  }
}

}  // namespace
