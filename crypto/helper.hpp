// Helper: the view of the library that a tool instance gets (HelperInt).
//
// A session's tools get a helper of that session: session keys and nonces
// are the next bytes of the session's key derivation (errNoKDF() without
// one), levels and key size are the session's where it has them. The static
// instance of every tool gets a helper that belongs to no session: levels
// and key size are the package defaults and whatever needs a key derivation
// fails with errNoSession(). Random bytes come from Random(); Burn fills
// with 0xFF.
#pragma once

#include "crypto/crypto.hpp"

namespace crypto {

class Session;

class Helper final : public tools::HelperInt {
 public:
  // info describes the tool the helper serves; session may be null.
  // REQUIRES: session outlives the helper.
  explicit Helper(const tools::ToolInfo* info, Session* session = nullptr)
      : session_(session), info_(info) {}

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
  // The key derivation of the session, or the error of its absence.
  Result<tools::ToolLogic*> kdf() const;

  Session* session_;
  const tools::ToolInfo* info_;
};

}  // namespace crypto
