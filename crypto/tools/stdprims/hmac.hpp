// HMAC (RFC 2104) and the HKDF stream (RFC 5869) over any hash tool.
// Internal to stdprims.
#pragma once

#include <memory>

#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/tools.hpp"

namespace crypto::tools::stdprims::detail {

class hmac {
 public:
  hmac(const hashtools::HashTool& hash, ByteView key);
  ~hmac();
  hmac(const hmac&) = delete;
  hmac& operator=(const hmac&) = delete;

  void Write(ByteView data) { inner_->Write(data); }
  // SumTo writes the MAC of everything written since the last Reset.
  // REQUIRES: out.size() == Size().
  void SumTo(std::span<uint8_t> out);
  void Reset();
  size_t Size() const { return outer_->Size(); }

 private:
  std::unique_ptr<hashtools::Hasher> inner_, outer_;
  Bytes ipad_, opad_;  // the padded key XOR the pads, one block each
  Bytes innerSum_;
};

// One HKDF output stream: extract once, then expand on demand. At most 255
// times the digest size can be read.
class hkdfStream {
 public:
  hkdfStream(const hashtools::HashTool& hash, ByteView salt, ByteView secret, ByteView info = {});
  ~hkdfStream();

  // Read fills out with the next bytes, or fails without consuming any
  // when fewer are left.
  Error Read(std::span<uint8_t> out);

 private:
  std::unique_ptr<hmac> expand_;  // keyed with the pseudo-random key
  Bytes info_;
  Bytes block_;           // the last output block T(counter)
  size_t used_;           // bytes of block_ already handed out
  unsigned counter_ = 0;  // index of block_, 0 before the first
};

}  // namespace crypto::tools::stdprims::detail
