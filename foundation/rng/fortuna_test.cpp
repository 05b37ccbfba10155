/*
 * Checks the generator against its design by computing the expected bytes a second way. The AES
 * cases use OpenSSL's SHA-256 and AES-256-ECB. The Serpent cases take single ECB blocks from
 * libgcrypt, and published vectors pin that cipher down. The tests then treat a generator as a
 * state machine: equal seeds and equal request sizes must give equal bytes, while another split or
 * an extra reseed must change what follows.
 */
#include "foundation/rng/fortuna.hpp"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace rng = foundation::rng;

namespace {

using Block = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;

// Hashes a, b and c as one concatenated message; spans left out are empty and add nothing, so
// sha256(x) is the plain digest of x.
std::vector<uint8_t> sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {},
                            std::span<const uint8_t> c = {}) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
  EVP_DigestUpdate(h, a.data(), a.size());
  EVP_DigestUpdate(h, b.data(), b.size());
  EVP_DigestUpdate(h, c.data(), c.size());
  EVP_DigestFinal_ex(h, out.data(), &len);
  EVP_MD_CTX_free(h);
  return out;
}

// E_K(counter) with the counter as a big-endian 128-bit number.
Block aesBlock(const Key& key, uint64_t counter) {
  Block in{}, out{};
  // Only the low 8 bytes are filled, last byte first: counter 0x0102 gives in[14] = 1 and in[15] =
  // 2.
  for (int i = 0; i < 8; ++i) in[15 - i] = static_cast<uint8_t>(counter >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int outl = 0;
  // One whole block goes in, so all 16 bytes come out here and no final call is needed.
  EVP_EncryptUpdate(ctx, out.data(), &outl, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The same through libgcrypt's Serpent-256 in ECB mode.
Block serpentBlock(const Key& key, uint64_t counter) {
  Block in{}, out{};
  for (int i = 0; i < 8; ++i) in[15 - i] = static_cast<uint8_t>(counter >> (8 * i));
  gcry_cipher_hd_t h = nullptr;
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void; a failure is
  // recorded and the test runs on.
  EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_SERPENT256, GCRY_CIPHER_MODE_ECB, 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
  EXPECT_EQ(gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size()), 0u);
  gcry_cipher_close(h);
  return out;
}

// Reads two digits per byte, so hex must hold 32 digits; further ones are ignored.
Block hexBlock(std::string_view hex) {
  Block b{};
  for (size_t i = 0; i < b.size(); ++i) {
    b[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return b;
}

std::vector<uint8_t> read(rng::Generator& g, size_t n) {
  std::vector<uint8_t> out(n);
  g.Read(out);
  return out;
}

TEST(Fortuna, OutputFollowsTheDesign) {
  struct Case {
    const char* cipher;
    Block (*block)(const Key&, uint64_t);
  };
  for (const Case& c : {Case{"aes", aesBlock}, Case{"serpent", serpentBlock}}) {
    SCOPED_TRACE(c.cipher);
    const std::vector<uint8_t> seed = {'s', 'e', 'e', 'd'};
    auto g = rng::Generator::NewWithSeed(c.cipher, seed);
    ASSERT_TRUE(g.has_value());

    // Seeding: K = SHA-256(SHA-256(0^64 || K0 || seed)) with K0 = 0, C = 1.
    std::vector<uint8_t> zeros(96, 0);
    Key k{};
    auto inner = sha256(zeros, seed);
    auto outer = sha256(inner);
    std::memcpy(k.data(), outer.data(), 32);

    // 40 bytes: blocks 1, 2 and the first half of 3; the rest of block 3 is
    // discarded and blocks 4 and 5 become the new key.
    std::vector<uint8_t> want;
    for (uint64_t n : {1, 2, 3}) {
      Block b = c.block(k, n);
      want.insert(want.end(), b.begin(), b.end());
    }
    // Three blocks give 48 bytes; 40 keeps two whole blocks and 8 bytes of the third.
    want.resize(40);
    EXPECT_EQ(read(**g, 40), want);

    Key k2{};
    Block b4 = c.block(k, 4), b5 = c.block(k, 5);
    std::memcpy(k2.data(), b4.data(), 16);
    std::memcpy(k2.data() + 16, b5.data(), 16);
    // The counter runs on across the key change: 1 to 3 were output, 4 and 5 became the key, so
    // the next read starts at 6.
    Block next = c.block(k2, 6);
    EXPECT_EQ(read(**g, 16), std::vector<uint8_t>(next.begin(), next.end()));
  }
}

// Published Serpent-256 vectors (NESSIE, set 1 vector 0 and set 2 vector 0)
// through the generator's own cipher.
TEST(Fortuna, SerpentMatchesPublishedVectors) {
  Key key{};
  Block plain{};
  key[0] = 0x80;
  auto got = rng::detail::EncryptBlock("serpent", key, plain);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, hexBlock("A223AA1288463C0E2BE38EBD825616C0"));
  // Cleared again so that the second vector has a single bit set across key and block.
  key[0] = 0;
  plain[0] = 0x80;
  got = rng::detail::EncryptBlock("serpent", key, plain);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, hexBlock("8314675E8AD5C3ECD83D852BCF7F566E"));
}

TEST(Fortuna, ReseedAndRequestSplitting) {
  const std::vector<uint8_t> seed = {1, 2, 3};
  auto a = rng::Generator::NewWithSeed("aes", seed);
  auto b = rng::Generator::NewWithSeed("aes", seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(read(**a, 100), read(**b, 100));

  // A request beyond 1 MiB is served as a 1 MiB piece and the rest.
  const size_t big = rng::Generator::kMaxRequest + 48;
  std::vector<uint8_t> whole = read(**a, big);
  std::vector<uint8_t> pieces = read(**b, rng::Generator::kMaxRequest);
  std::vector<uint8_t> rest = read(**b, 48);
  // Both ways change the key after the first 1 MiB, so the last 48 bytes come from the same key
  // and counter.
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  EXPECT_EQ(whole, pieces);

  // Rekeying after every request: two reads differ from one read.
  auto c = rng::Generator::NewWithSeed("aes", seed);
  auto d = rng::Generator::NewWithSeed("aes", seed);
  std::vector<uint8_t> one = read(**c, 32);
  std::vector<uint8_t> two = read(**d, 16);
  EXPECT_EQ(std::vector<uint8_t>(one.begin(), one.begin() + 16), two);
  // c used blocks 1 and 2 for output and 3 and 4 for its key; d used 1 for output and 2 and 3 for
  // its key. Their keys and counters now differ.
  EXPECT_NE(read(**c, 16), read(**d, 16));

  (*a)->Reseed(std::vector<uint8_t>{9});
  EXPECT_NE(read(**a, 32), read(**b, 32));
}

TEST(Fortuna, CreationSeedsFromTheSystem) {
  for (const char* cipher : {"aes", "serpent"}) {
    auto a = rng::Generator::New(cipher);
    auto b = rng::Generator::New(cipher);
    ASSERT_TRUE(a && b) << cipher;
    EXPECT_NE(read(**a, 32), read(**b, 32));
  }

  // Names match exactly, so a change of case is enough to be refused.
  for (const char* cipher : {"Serpent", "", "AES", "twofish"}) {
    auto bad = rng::Generator::New(cipher);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), std::string("unknown or unsupported cipher: ") + cipher);
  }
}

}  // namespace
