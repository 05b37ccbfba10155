// Key-exchange tools: elliptic-curve Diffie-Hellman on the NIST curves
// P-224, P-256, P-384 and P-521 ("ECDH-P224" ... "ECDH-P521") and on
// Curve25519 ("ECDH-X25519").
//
// Stored NIST key: varint 1, block X, block Y (big-endian without leading
// zero bytes), then with a private key the scalar bytes as held, up to the
// end. Stored X25519 key: varint 1, the 32-byte public key, then with a
// private key the 32-byte private key (33 or 65 bytes).
//
// Loading checks a NIST point against its curve, and a NIST scalar for its
// range and against the stored point. A NIST shared key is the X
// coordinate without leading zero bytes; an X25519 shared key is the 32
// bytes of X25519, the all-zero result included.
#pragma once

#include <cstddef>

#include "crypto/tools/tools.hpp"

namespace crypto::tools::ecdh {

struct nistCurve;

// A point on a NIST curve; X and Y big-endian, of the curve's byte length.
class NistPublicKey : public LoadedKey {
 public:
  const nistCurve* curve = nullptr;
  Bytes x, y;
};

// A NIST secret scalar, big-endian as loaded or generated.
class NistPrivateKey : public LoadedKey {
 public:
  const nistCurve* curve = nullptr;
  Bytes scalar;
};

class X25519PublicKey : public LoadedKey {
 public:
  Bytes key;  // 32 bytes
};

class X25519PrivateKey : public LoadedKey {
 public:
  Bytes key;  // 32 bytes, clamped when generated
};

class NistCurve : public ToolLogicBase {
 public:
  explicit NistCurve(const nistCurve* curve) : curve_(curve) {}
  Error GenerateKey(SignetInt& signet) override;
  Error LoadKey(SignetInt& signet) override;
  Error StoreKey(SignetInt& signet) override;
  Error BurnKey(SignetInt& signet) override;
  Result<Bytes> MakeSharedKey(SignetInt& local, SignetInt& remote) override;

 private:
  const nistCurve* curve_;
};

class X25519Curve : public ToolLogicBase {
 public:
  Error GenerateKey(SignetInt& signet) override;
  Error LoadKey(SignetInt& signet) override;
  Error StoreKey(SignetInt& signet) override;
  Error BurnKey(SignetInt& signet) override;
  Result<Bytes> MakeSharedKey(SignetInt& local, SignetInt& remote) override;
};

// Registers the five tools; idempotent.
void InitComponent();

}  // namespace crypto::tools::ecdh
