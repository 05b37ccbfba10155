// Fortuna generator (the generator half of the Fortuna design) on AES-256
// or Serpent-256 (through libgcrypt), chosen at creation.
//
// State: a 256-bit key K and a 128-bit counter C (big-endian here, which is
// how AES-CTR counts; C = 0 means "never seeded").
//   Reseed(s):   K = SHA-256(SHA-256(0^64 || K || s)); C = C + 1
//   Read(n):     output = E_K(C), E_K(C+1), ... cut to n bytes (the rest of
//                the last block is discarded); then K = the next two blocks.
// A request is served in pieces of at most 1 MiB, each followed by the new
// key, so that no key ever produces more than 2^16 blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::rng {

class Generator {
 public:
  // A generator for the cipher text ("aes" or "serpent"), seeded from the operating
  // system's secure random source and system data (time, process, host).
  // "unknown or unsupported cipher: %s" for any other cipher text.
  static Result<std::unique_ptr<Generator>> New(std::string_view cipher);
  // The same, seeded with exactly the given bytes (for tests).
  static Result<std::unique_ptr<Generator>> NewWithSeed(std::string_view cipher,
                                                        std::span<const uint8_t> seed);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Mixes seed into the key.
  void Reseed(std::span<const uint8_t> seed);
  // Fills out with pseudo-random bytes.
  // REQUIRES: the generator was seeded (always true for New and NewWithSeed).
  void Read(std::span<uint8_t> out);

  static constexpr size_t kKeySize = 32;
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kMaxRequest = size_t{1} << 20;

  // The block cipher in counter mode (fortuna.cpp).
  struct Cipher;

 private:
  Generator();
  void readChunk(std::span<uint8_t> out);
  void addToCounter(uint64_t n);

  uint8_t key_[kKeySize] = {};
  uint8_t counter_[kBlockSize] = {};
  std::unique_ptr<Cipher> cipher_;
};

namespace detail {
// E_K(block) with the generator's cipher of that name (for tests).
Result<std::array<uint8_t, Generator::kBlockSize>> EncryptBlock(
    std::string_view cipher, std::span<const uint8_t, Generator::kKeySize> key,
    std::span<const uint8_t, Generator::kBlockSize> block);
}  // namespace detail

// Fills buf from the operating system's secure random source; returns the
// number of bytes it got (fewer only when the source ran dry). The error is
// the system's own text; callers add their context.
Result<size_t> ReadOSEntropy(std::span<uint8_t> buf);

}  // namespace foundation::rng
