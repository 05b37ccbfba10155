// HMAC (RFC 2104) and the HKDF stream (RFC 5869) over any hash tool.
// Internal to stdprims.
#pragma once

#include <memory>

#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/tools.hpp"

namespace crypto::tools::stdprims::detail {

// The key's two pad blocks are hashed once per key into prepared states;
// each message starts from copies of them. Over BLAKE2b the states are our
// own (blake2b.hpp), with the pad blocks already compressed.
class hmac {
 public:
  hmac(const hashtools::HashTool& hash, ByteView key);
  ~hmac();
  hmac(const hmac&) = delete;
  hmac& operator=(const hmac&) = delete;

  // Rekey starts over with a new key, reusing the hashers.
  void Rekey(ByteView key);
  void Write(ByteView data) { inner_->Write(data); }
  // SumTo writes the MAC of everything written since the last Reset.
  // REQUIRES: out.size() == Size().
  void SumTo(std::span<uint8_t> out);
  void Reset() { inner_->CopyFrom(*keyedInner_); }
  // Clear forgets the last message and MAC, keeping the key.
  void Clear();
  size_t Size() const { return innerSum_.size(); }

 private:
  std::unique_ptr<hashtools::Hasher> inner_, outer_;
  std::unique_ptr<hashtools::Hasher> keyedInner_, keyedOuter_;  // after the pad blocks
  Bytes pad_;                                                   // scratch for one padded key block
  Bytes innerSum_;                                              // scratch for the inner digest
};

// One HKDF output stream: extract once, then expand on demand. At most 255
// times the digest size can be read.
class hkdfStream {
 public:
  explicit hkdfStream(const hashtools::HashTool& hash);
  hkdfStream(const hashtools::HashTool& hash, ByteView salt, ByteView secret, ByteView info = {});
  ~hkdfStream();

  // Init starts a new stream over the concatenated secret parts, reusing
  // the hashers of the last one.
  void Init(ByteView salt, std::span<const ByteView> secret, ByteView info = {});
  // Read fills out with the next bytes, or fails without consuming any
  // when fewer are left.
  Error Read(std::span<uint8_t> out);

 private:
  hmac extract_;  // keyed with the salt
  hmac expand_;   // keyed with the pseudo-random key
  Bytes info_;
  Bytes block_;           // the last output block T(counter)
  size_t used_;           // bytes of block_ already handed out
  unsigned counter_ = 0;  // index of block_, 0 before the first
};

}  // namespace crypto::tools::stdprims::detail
