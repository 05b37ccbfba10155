// Helper: the view of the library that a tool instance gets (HelperInt).
//
// The static instance of every tool gets a helper that belongs to no
// session: levels and key size are the package defaults, random bytes come
// from Random(), and whatever needs a session's key derivation fails with
// errNoSession(). Burn fills with 0xFF.
#pragma once

#include "crypto/crypto.hpp"

namespace crypto {

class Helper final : public tools::HelperInt {
 public:
  // info describes the tool the helper serves.
  explicit Helper(const tools::ToolInfo* info) : info_(info) {}

  void Burn(std::initializer_list<std::span<uint8_t>> buffers) override;
  int DefaultSymmetricKeySize() override;
  Error FillNewSessionKey(std::span<uint8_t> key) override;
  int MaxSecurityLevel() override;
  Result<Bytes> NewSessionKey() override;
  Result<Bytes> NewSessionNonce() override;
  tools::RandomReader& Random() override;
  Result<Bytes> RandomBytes(size_t n) override;
  int SecurityLevel() override;

  const tools::ToolInfo* Info() const { return info_; }

 private:
  const tools::ToolInfo* info_;
};

}  // namespace crypto
