/*
 * Checks the hash tool registry and the hashers behind it. One group of tests covers the tools as
 * data: names, order, sizes, lookup errors and the filling of templates. The other runs the
 * hashers against known digests and checks that summing, resetting, copying and split writes
 * behave alike for every registered tool. The fixture registers the tools once before its first
 * test, and tests then reach them through Get or AsList.
 */
#include "crypto/hashtools/hashtools.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <string>
#include <vector>

namespace hashtools = crypto::hashtools;
namespace errors = foundation::errors;

namespace {

// Writes the high half of each byte first, so 0xba becomes "ba" and matches the usual notation of
// digests.
std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// Only a view: the text must outlive the call that reads it. The cast is needed because hashers
// take unsigned bytes.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class HashTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hashtools::InitComponent(); }

  // Refers to the registry's own object, not a copy, so addresses can be compared.
  static const hashtools::HashTool& tool(std::string_view name) {
    auto t = hashtools::Get(name);
    EXPECT_TRUE(t) << name;
    return **t;
  }
};

TEST_F(HashTools, RegistryHoldsFourteenToolsSortedByName) {
  std::vector<std::string> names;
  for (const auto* t : hashtools::AsList()) names.push_back(t->Name);
  // In byte order 'b' sorts before 's', so the BLAKE2b tools precede BLAKE2s-256, and a shorter
  // name precedes its extensions.
  EXPECT_EQ(names, (std::vector<std::string>{"BLAKE2b-256", "BLAKE2b-384", "BLAKE2b-512",
                                             "BLAKE2s-256", "SHA2-224", "SHA2-256", "SHA2-384",
                                             "SHA2-512", "SHA2-512-224", "SHA2-512-256", "SHA3-224",
                                             "SHA3-256", "SHA3-384", "SHA3-512"}));
}

TEST_F(HashTools, SizesLevelsAndComments) {
  const std::string b64 = "RFC 7693, successor of SHA3 finalist, optimized for 64 bit software";
  const std::string sha3 = "aka Keccak, FIPS-202, optimized for hardware";
  struct {
    const char* name;
    // Digest and block are in bytes, the security level in bits.
    int digest, block, level;
    std::string comment;
  } const cases[] = {
      {"SHA2-224", 28, 64, 112, "FIPS 180-4"},
      {"SHA2-256", 32, 64, 128, "FIPS 180-4"},
      {"SHA2-384", 48, 128, 192, "FIPS 180-4"},
      {"SHA2-512", 64, 128, 256, "FIPS 180-4"},
      {"SHA2-512-224", 28, 128, 112, "FIPS 180-4"},
      {"SHA2-512-256", 32, 128, 128, "FIPS 180-4"},
      {"SHA3-224", 28, 144, 112, sha3},
      {"SHA3-256", 32, 136, 128, sha3},
      {"SHA3-384", 48, 104, 192, sha3},
      {"SHA3-512", 64, 72, 256, sha3},
      {"BLAKE2s-256", 32, 64, 128,
       "RFC 7693, successor of SHA3 finalist, optimized for 8-32 bit software"},
      {"BLAKE2b-256", 32, 128, 128, b64},
      {"BLAKE2b-384", 48, 128, 192, b64},
      {"BLAKE2b-512", 64, 128, 256, b64},
  };
  for (const auto& c : cases) {
    const auto& t = tool(c.name);
    EXPECT_EQ(t.Name, c.name);
    EXPECT_EQ(t.DigestSize, c.digest) << c.name;
    EXPECT_EQ(t.BlockSize, c.block) << c.name;
    EXPECT_EQ(t.SecurityLevel, c.level) << c.name;
    EXPECT_EQ(t.Comment, c.comment) << c.name;
    EXPECT_FALSE(t.Author.empty()) << c.name;
    auto h = t.New();
    // The registered sizes come from a fixed table, while the hasher asks its library or its own
    // settings. Comparing them catches a wrong table entry.
    EXPECT_EQ(h->Size(), static_cast<size_t>(c.digest)) << c.name;
    EXPECT_EQ(h->BlockSize(), static_cast<size_t>(c.block)) << c.name;
  }
}

TEST_F(HashTools, GetIsExactAndSaysWhatIsMissing) {
  EXPECT_TRUE(hashtools::Get("SHA2-256"));
  // Wrong case, a trailing space, a missing family digit and an empty name: none is normalised
  // into a match.
  for (const char* name : {"sha2-256", "SHA2-256 ", "SHA256", ""}) {
    auto t = hashtools::Get(name);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error().Message(), std::string("tool ") + name + " does not exist");
    EXPECT_TRUE(errors::Is(t.error(), hashtools::ErrNotFound()));
  }
  // One name is a prefix of the other, yet each must lead to its own tool.
  EXPECT_NE(&tool("SHA2-512"), &tool("SHA2-512-256"));
}

TEST_F(HashTools, KnownAnswers) {
  // The digests are fixed hex texts, so a tool wired to the wrong algorithm fails even when its
  // digest size is right, as with SHA2-256 and SHA3-256.
  struct {
    const char* tool;
    std::string input;
    const char* digest;
  } const cases[] = {
      {"SHA2-224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"SHA2-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA2-384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134"
       "c825a7"},
      {"SHA2-512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"SHA2-512-224", "abc", "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
      {"SHA2-512-256", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {"SHA3-224", "abc", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
      {"SHA3-256", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"SHA3-384", "abc",
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228"
       "376d25"},
      {"SHA3-512", "abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647"
       "e3934057340b4cf408d5a56592f8274eec53f0"},
      // RFC 7693 appendices A and B.
      {"BLAKE2b-512", "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de45"
       "33cc9518d38aa8dbf1925ab92386edd4009923"},
      {"BLAKE2s-256", "abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      // The 32- and 48-byte parameter sets of BLAKE2b.
      {"BLAKE2b-256", "", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"BLAKE2b-384", "",
       "b32811423377f52d7862286ee1a72ee540524380fda1724a6f25d7978c6fd3244a6caf0498812673c5e05ef583"
       "825100"},
  };
  for (const auto& c : cases) {
    auto h = tool(c.tool).New();
    // For the cases with empty input this is a write of no bytes, which must leave the digest that
    // of the empty message.
    h->Write(bytes(c.input));
    EXPECT_EQ(hex(h->Sum()), c.digest) << c.tool;
  }
}

TEST_F(HashTools, Blake2b256IsNotACutBlake2b512) {
  auto h256 = tool("BLAKE2b-256").New();
  auto h512 = tool("BLAKE2b-512").New();
  auto a = h256->Sum();
  auto b = h512->Sum();
  // Cut to the same length first; otherwise the vectors would differ by size alone and the check
  // would prove nothing.
  b.resize(32);
  EXPECT_NE(a, b);
}

TEST_F(HashTools, SumLeavesTheRunningHashAlone) {
  for (const auto* t : hashtools::AsList()) {
    auto whole = t->New();
    whole->Write(bytes("abc"));
    const auto want = whole->Sum();
    EXPECT_EQ(whole->Sum(), want) << t->Name;  // summing twice changes nothing

    // Summing between "ab" and "c" must still give the digest of "abc", which fails if Sum
    // finalises the running state itself.
    auto h = t->New();
    h->Write(bytes("ab"));
    (void)h->Sum();
    h->Write(bytes("c"));
    EXPECT_EQ(h->Sum(), want) << t->Name;

    h->Reset();
    // After a reset the hasher must match a new one that has seen no input.
    EXPECT_EQ(h->Sum(), t->New()->Sum()) << t->Name;
  }
}

TEST_F(HashTools, CopyFromTakesOverTheRunningState) {
  for (const auto* t : hashtools::AsList()) {
    auto whole = t->New();
    whole->Write(bytes("prefix, then message"));
    auto prefix = t->New();
    prefix->Write(bytes("prefix, "));
    auto h = t->New();
    // Gives the target a history of its own, so the test fails if CopyFrom leaves any of the old
    // state behind.
    h->Write(bytes("something else"));
    h->CopyFrom(*prefix);
    h->Write(bytes("then message"));
    EXPECT_EQ(h->Sum(), whole->Sum()) << t->Name;
    // The expected value comes from a separate hasher, so writes to h that leaked into the source
    // would show.
    EXPECT_EQ(prefix->Sum(), [&] {  // the source is left as it was
      auto p = t->New();
      p->Write(bytes("prefix, "));
      return p->Sum();
    }()) << t->Name;
  }
  // Only a hasher of the same algorithm can be copied from.
  auto b256 = tool("BLAKE2b-256").New();
  // The three refusals take different paths: same class with another output size, another class
  // altogether, and the OpenSSL class with another digest.
  EXPECT_THROW(b256->CopyFrom(*tool("BLAKE2b-512").New()), std::invalid_argument);
  EXPECT_THROW(b256->CopyFrom(*tool("SHA2-256").New()), std::invalid_argument);
  EXPECT_THROW(tool("SHA2-256").New()->CopyFrom(*tool("SHA2-512").New()), std::invalid_argument);
}

TEST_F(HashTools, PiecesEqualOneWrite) {
  std::string data(3000, '\0');
  // The values wrap at 256, so index 37 gives 259 - 256 = 3. As 7 is odd, the pattern repeats only
  // every 256 bytes, and misplaced blocks change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (const auto* t : hashtools::AsList()) {
    auto one = t->New();
    one->Write(bytes(data));
    auto pieces = t->New();
    // 97 is a multiple of no block size, so pieces straddle block boundaries at shifting offsets.
    // 3000 bytes make 30 full pieces and a last one of 90, which substr shortens by itself.
    for (size_t i = 0; i < data.size(); i += 97) {
      pieces->Write(bytes(std::string_view(data).substr(i, 97)));
    }
    EXPECT_EQ(one->Sum(), pieces->Sum()) << t->Name;
  }
}

TEST_F(HashTools, WithFillsOnlyEmptyFields) {
  hashtools::HashTool tmpl{
      "T", hashtools::Algorithm::kSHA256, 32, 64, 128, "template comment", "template author"};
  // Starts with all fields empty; only the two set below may survive the merge.
  hashtools::HashTool change;
  change.Name = "X";
  change.Comment = "own comment";
  hashtools::HashTool& out = tmpl.With(change);
  // With must return the object it was given, since registration takes the address of the result.
  EXPECT_EQ(&out, &change);
  EXPECT_EQ(change.Name, "X");
  EXPECT_EQ(change.Comment, "own comment");
  EXPECT_EQ(change.Hash, hashtools::Algorithm::kSHA256);
  EXPECT_EQ(change.DigestSize, 32);
  EXPECT_EQ(change.BlockSize, 64);
  EXPECT_EQ(change.SecurityLevel, 128);
  EXPECT_EQ(change.Author, "template author");
}

TEST_F(HashTools, OpenSSLNames) {
  EXPECT_EQ(hashtools::OpenSSLName(hashtools::Algorithm::kSHA256), "SHA2-256");
  EXPECT_EQ(hashtools::OpenSSLName(hashtools::Algorithm::kBLAKE2b_512), "BLAKE2B-512");
  // Empty rather than "BLAKE2B-512": passing that name on would select a 64-byte digest where 32
  // bytes are expected.
  EXPECT_EQ(hashtools::OpenSSLName(hashtools::Algorithm::kBLAKE2b_256), "");
  EXPECT_EQ(hashtools::OpenSSLName(hashtools::Algorithm::kBLAKE2b_384), "");
}

}  // namespace
