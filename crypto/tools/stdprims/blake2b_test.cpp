/*
 * Checks the BLAKE2b state and the HMAC built on it, mostly against libsodium, which hashes the
 * same input in one call to give the expected digest. Keys and messages come from pattern(),
 * digest() reads a state through Final, and referenceHmac() rebuilds HMAC out of plain hashes. The
 * tests vary how input is cut up, when a state is settled or copied, and whether it goes on after
 * Final, because none of that may change a digest.
 */
#include "crypto/tools/stdprims/blake2b.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/stdprims/hmac.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace hashtools = crypto::hashtools;
namespace detail = crypto::tools::stdprims::detail;
using crypto::tools::Bytes;
using crypto::tools::ByteView;
using crypto::tools::testing::ToHex;

namespace {

// The product i * 31 repeats modulo 256 after 256 bytes, so i >> 8 shifts each later stretch: byte
// 0 is seed, byte 256 is seed + 1. Without that shift, two swapped stretches of 256 bytes would
// hash the same.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}

Bytes sodiumHash(size_t size, ByteView key, ByteView data) {
  Bytes out(size);
  // An empty key goes in as null with length 0, which libsodium takes as unkeyed hashing.
  EXPECT_EQ(crypto_generichash_blake2b(out.data(), size, data.data(), data.size(),
                                       key.empty() ? nullptr : key.data(), key.size()),
            0);
  return out;
}

Bytes digest(const detail::blake2b& b) {
  Bytes out(b.Size());
  b.Final(out);
  return out;
}

// Lengths just below, at and just above one and two blocks, where a full last block has to be held
// back; 64 << 10 is 65536 bytes, or 512 whole blocks.
const size_t kLengths[] = {0, 1, 127, 128, 129, 255, 256, 257, 64 << 10};

class Blake2b : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sodium_init returns 0 the first time, 1 if it has already run and -1 on failure, so anything
    // from 0 up is fine.
    ASSERT_GE(sodium_init(), 0);
    hashtools::InitComponent();
  }
};

TEST_F(Blake2b, KnownAnswer) {
  // BLAKE2b-512("abc"), the example of RFC 7693, Appendix A.
  detail::blake2b b(64);
  const Bytes abc = {'a', 'b', 'c'};
  b.Update(abc);
  EXPECT_EQ(ToHex(digest(b)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST_F(Blake2b, MatchesLibsodium) {
  // Every length in one write and in uneven pieces, for digest and key sizes
  // at and around their limits.
  for (size_t size : {1, 16, 32, 48, 64}) {
    for (size_t keySize : {0, 1, 32, 64}) {
      const Bytes key = pattern(keySize, 0x4b);
      for (size_t n : kLengths) {
        SCOPED_TRACE("size " + std::to_string(size) + ", key " + std::to_string(keySize) +
                     ", length " + std::to_string(n));
        const Bytes data = pattern(n, static_cast<uint8_t>(size));
        const Bytes want = sodiumHash(size, key, data);

        detail::blake2b whole(size, key);
        whole.Update(data);
        EXPECT_EQ(digest(whole), want);

        detail::blake2b pieces(size, key);
        // Steps grow as 1, 4, 13, 40, 121, 364, so the pieces start at 0, 1, 5, 18, 58, 179 and so
        // on and cross block boundaries at odd places. For n = 0 the loop makes no Update call at
        // all.
        for (size_t at = 0, step = 1; at < n; at += step, step = step * 3 + 1) {
          pieces.Update(ByteView(data).subspan(at, std::min(step, n - at)));
        }
        EXPECT_EQ(digest(pieces), want);
      }
    }
  }
}

TEST_F(Blake2b, SettledStatesGiveTheSameDigests) {
  // A state settled after whole blocks (a key block, one or two blocks of
  // data), then finished at once or after more data, by a copy or itself.
  for (size_t keySize : {0, 7, 64}) {
    const Bytes key = pattern(keySize, 1);
    // Prefix 1, or prefix 0 without a key, leaves no full block, so Settle must cope with having
    // nothing to compress.
    for (size_t prefix : {0, 1, 128, 256}) {
      for (size_t n : kLengths) {
        SCOPED_TRACE("key " + std::to_string(keySize) + ", prefix " + std::to_string(prefix) +
                     ", length " + std::to_string(n));
        const Bytes data = pattern(prefix + n, 9);
        const Bytes want = sodiumHash(32, key, data);
        detail::blake2b prepared(32, key);
        prepared.Update(ByteView(data).first(prefix));
        prepared.Settle();
        prepared.Settle();  // a second settle changes nothing
        // The second round fails if updating or finishing the first copy disturbed the prepared
        // state.
        for (int round = 0; round < 2; ++round) {
          detail::blake2b copy = prepared;
          copy.Update(ByteView(data).subspan(prefix));
          EXPECT_EQ(digest(copy), want);
        }
        prepared.Update(ByteView(data).subspan(prefix));
        EXPECT_EQ(digest(prepared), want);
      }
    }
  }
}

TEST_F(Blake2b, FinalLeavesTheStateRunning) {
  const Bytes data = pattern(300, 3);
  detail::blake2b b(32);
  b.Update(ByteView(data).first(100));
  EXPECT_EQ(digest(b), sodiumHash(32, {}, ByteView(data).first(100)));
  b.Update(ByteView(data).subspan(100));
  EXPECT_EQ(digest(b), sodiumHash(32, {}, data));
}

// HMAC by its definition over libsodium's BLAKE2b.
Bytes referenceHmac(size_t size, ByteView key, ByteView message) {
  Bytes block(128, 0);
  // A key of exactly 128 bytes is used as it is; only from 129 bytes on is it replaced by its
  // digest, padded with zeros.
  if (key.size() > block.size()) {
    const Bytes k = sodiumHash(size, {}, key);
    std::copy(k.begin(), k.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  Bytes inner = block, outer = block;
  for (auto& b : inner) b ^= 0x36;
  for (auto& b : outer) b ^= 0x5c;
  inner.insert(inner.end(), message.begin(), message.end());
  const Bytes innerSum = sodiumHash(size, {}, inner);
  outer.insert(outer.end(), innerSum.begin(), innerSum.end());
  return sodiumHash(size, {}, outer);
}

TEST_F(Blake2b, HmacMatchesItsDefinition) {
  // Keys shorter than, as long as and longer than a block; each message
  // twice under one key, then under the next key, so reuse is covered.
  for (const char* name : {"BLAKE2b-256", "BLAKE2b-384", "BLAKE2b-512"}) {
    const auto* tool = *hashtools::Get(name);
    const size_t size = static_cast<size_t>(tool->DigestSize);
    detail::hmac mac(*tool, {});
    for (size_t keySize : {0, 4, 32, 127, 128, 129, 300}) {
      const Bytes key = pattern(keySize, 0x6b);
      mac.Rekey(key);
      for (size_t n : kLengths) {
        SCOPED_TRACE(std::string(name) + ", key " + std::to_string(keySize) + ", length " +
                     std::to_string(n));
        const Bytes message = pattern(n, 0x11);
        const Bytes want = referenceHmac(size, key, message);
        for (int round = 0; round < 2; ++round) {
          mac.Reset();
          // Halves put the cut in different places: length 257 gives 128 and 129 bytes, length 1
          // an empty write and then one byte.
          mac.Write(ByteView(message).first(n / 2));
          mac.Write(ByteView(message).subspan(n / 2));
          Bytes got(size);
          mac.SumTo(got);
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}

}  // namespace
