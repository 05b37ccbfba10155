// BLAKE2b (RFC 7693), for the HMAC over BLAKE2b only. Internal to stdprims.
//
// Every BLAKE2b holds back its last full block until it knows whether more
// data follows, so a state that has taken in just an HMAC pad block has
// compressed nothing yet, and a copy of it pays for that block again on
// every message. Settle() lets a state compress a held-back block ahead,
// non-final, while still holding it: copies that go on to take more data
// skip that compression, and copies that are finished straight away
// compress it as the final block, as BLAKE2b requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto::tools::stdprims::detail {

class blake2b {
 public:
  static constexpr size_t kBlockSize = 128;
  static constexpr size_t kMaxSize = 64;
  static constexpr size_t kMaxKeySize = 64;

  // REQUIRES: 1 <= size <= kMaxSize, key.size() <= kMaxKeySize.
  explicit blake2b(size_t size, std::span<const uint8_t> key = {});
  ~blake2b();
  blake2b(const blake2b&) = default;
  blake2b& operator=(const blake2b&) = default;

  // Reset starts over unkeyed.
  void Reset();
  void Update(std::span<const uint8_t> data);
  // Settle compresses a full held-back block ahead of time; see above.
  void Settle();
  // Final writes the digest of everything so far, leaving the state as it
  // was. REQUIRES: out.size() == Size().
  void Final(std::span<uint8_t> out) const;
  size_t Size() const { return size_; }
  // Wipe clears everything, keys included; the state must be rebuilt.
  void Wipe();

 private:
  void start(std::span<const uint8_t> key);

  uint64_t h_[8];
  uint64_t t_[2];  // bytes compressed, 128-bit little-endian counter
  uint8_t buf_[kBlockSize];
  size_t used_;   // bytes in buf_
  size_t size_;   // digest size
  bool settled_;  // ahead_ holds h_ after compressing the full buf_, non-final
  uint64_t ahead_[8];
};

}  // namespace crypto::tools::stdprims::detail
