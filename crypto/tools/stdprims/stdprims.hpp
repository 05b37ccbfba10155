// The standard primitives as tools:
//   ciphers and MACs: "AES128-CTR" ... "AES256-CTR", "AES128-GCM" ...
//     "AES256-GCM", "CHACHA20-POLY1305", "SALSA20", "POLY1305", "HMAC";
//   key derivation: "HKDF", "PBKDF2-SHA2-256", "SCRYPT-20";
//   signing and key encapsulation: "Ed25519", "RSA-PSS", "RSA-OAEP".
//
// The ciphers and MACs are stateful: Setup draws key and nonce from the
// session's key derivation through the helper, Reset burns them. Ciphers
// work in place on the handed-over buffer; the AEAD tools append the
// 16-byte tag. HMAC and HKDF run over the hash tool the suite names.
//
// Stored Ed25519 key: varint 1, then the 64-byte private key (seed and
// public key) or the 32-byte public key. Stored RSA key: varint 1, then the
// DER of the PKCS #1 RSAPrivateKey or RSAPublicKey, up to the end.
// Loading checks an Ed25519 seed against its public key and the numbers of
// an RSA private key against each other; a mismatch is ErrInvalidKey().
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "crypto/tools/ossl.hpp"
#include "crypto/tools/tools.hpp"

namespace crypto::tools::stdprims {

namespace detail {
class hkdfStream;
}  // namespace detail

// Ciphers and MACs

class AesCTR : public ToolLogicBase {
 public:
  ~AesCTR() override;
  Error Setup() override;
  Error Reset() override;
  Result<Bytes> Encrypt(Bytes data) override;
  Result<Bytes> Decrypt(Bytes data) override;

 private:
  ossl::CipherCtx stream_;
  Bytes key_;
  Bytes iv_;
};

// The AEAD tools share the sealing and opening.
class aeadBase : public ToolLogicBase {
 public:
  ~aeadBase() override;
  Error Reset() override;
  Result<Bytes> AuthenticatedEncrypt(Bytes data, ByteView associatedData) override;
  Result<Bytes> AuthenticatedDecrypt(Bytes data, ByteView associatedData) override;

 protected:
  // setupWith draws key and nonce and keys the cipher chosen by cipherFor.
  Error setupWith(const EVP_CIPHER* (*cipherFor)(size_t keySize));

 private:
  ossl::CipherCtx aead_;
  const EVP_CIPHER* cipher_ = nullptr;  // set from Setup to Reset
  Bytes key_;
  Bytes nonce_;
};

class AesGCM : public aeadBase {
 public:
  Error Setup() override;
};

class ChaCha20Poly1305 : public aeadBase {
 public:
  Error Setup() override;
};

class Salsa20 : public ToolLogicBase {
 public:
  ~Salsa20() override;
  Error Setup() override;
  Error Reset() override;
  Result<Bytes> Encrypt(Bytes data) override;
  Result<Bytes> Decrypt(Bytes data) override;

 private:
  std::array<uint8_t, 32> key_{};
  Bytes nonce_;
};

class Poly1305 : public ToolLogicBase {
 public:
  ~Poly1305() override;
  Error Setup() override;
  Error Reset() override;
  Result<Bytes> MAC(ByteView data, ByteView associatedData) override;

 private:
  std::array<uint8_t, 32> key_{};
  bool keyIsSetUp_ = false;
  bool keyUsed_ = false;
};

class HMAC : public ToolLogicBase {
 public:
  ~HMAC() override;
  Error Setup() override;
  Error Reset() override;
  Result<Bytes> MAC(ByteView data, ByteView associatedData) override;

 private:
  Bytes key_;
};

// Key derivation

class HKDF : public ToolLogicBase {
 public:
  HKDF();
  ~HKDF() override;
  Error InitKeyDerivation(ByteView nonce, std::span<const ByteView> material) override;
  Result<Bytes> DeriveKey(size_t size) override;
  Error DeriveKeyWriteTo(std::span<uint8_t> out) override;

 private:
  std::unique_ptr<detail::hkdfStream> reader_;
};

class PBKDF2 : public ToolLogicBase {
 public:
  Result<Bytes> DeriveKeyFromPassword(ByteView password, ByteView salt) override;

 private:
  const char* hashFactory_ = "SHA2-256";
  int iterations_ = 20000;
};

class SCRYPT : public ToolLogicBase {
 public:
  Result<Bytes> DeriveKeyFromPassword(ByteView password, ByteView salt) override;

 private:
  uint64_t n_ = 1048576;
  uint64_t r_ = 8;
  uint64_t p_ = 1;
};

// Signing and key encapsulation

class Ed25519PublicKey : public LoadedKey {
 public:
  Bytes key;  // 32 bytes
};

class Ed25519PrivateKey : public LoadedKey {
 public:
  Bytes key;        // 64 bytes: seed, then public key
  ossl::PKey pkey;  // the signing key made from the seed
};

class RsaPrivateKey;

// The public numbers; a private key's public part points to its owner's
// OpenSSL key.
class RsaPublicKey : public LoadedKey {
 public:
  ossl::BN n, e;
  EVP_PKEY* pkey = nullptr;  // null after burning
  ossl::PKey owned;          // set for a key loaded as public only
};

class RsaPrivateKey : public LoadedKey {
 public:
  // The numbers of a further prime of a multi-prime key.
  struct Prime {
    ossl::BN r, d, t;  // prime, exponent, coefficient
  };
  RsaPublicKey pub;
  ossl::BN d, p, q, dp, dq, qinv;
  std::vector<Prime> extra;
  ossl::PKey pkey;
};

class Ed25519 : public ToolLogicBase {
 public:
  Result<Bytes> Sign(ByteView data, ByteView associatedData, SignetInt& local) override;
  Error Verify(ByteView data, ByteView associatedData, ByteView signature,
               SignetInt& remote) override;
  Error GenerateKey(SignetInt& signet) override;
  Error LoadKey(SignetInt& signet) override;
  Error StoreKey(SignetInt& signet) override;
  Error BurnKey(SignetInt& signet) override;
};

class rsaBase : public ToolLogicBase {
 public:
  Error GenerateKey(SignetInt& signet) override;
  Error LoadKey(SignetInt& signet) override;
  Error StoreKey(SignetInt& signet) override;
  Error BurnKey(SignetInt& signet) override;
  Result<int> SecurityLevel(SignetInt* signet) override;

 protected:
  // The OpenSSL digest name of the tool's hash tool, or a clear error.
  Result<const char*> digestName() const;
};

class RsaOAEP : public rsaBase {
 public:
  Result<Bytes> EncapsulateKey(ByteView key, SignetInt& remote) override;
  Result<Bytes> UnwrapKey(ByteView wrappedKey, SignetInt& local) override;
};

class RsaPSS : public rsaBase {
 public:
  Result<Bytes> Sign(ByteView data, ByteView associatedData, SignetInt& local) override;
  Error Verify(ByteView data, ByteView associatedData, ByteView signature,
               SignetInt& remote) override;
};

// The modulus size in bits for new keys of a security level; above 256
// fails.
Result<int> getRSAKeySizeBySecurityLevel(int level);
// The security level of a modulus size (in whole bytes, as bits); below
// 512 bits fails.
Result<int> getSecurityLevelByRSAKeySize(int bits);

// Keys larger than this are refused: stored keys may come from peers, and
// OpenSSL works with no larger modulus.
inline constexpr int kMaxRSAModulusBits = 16384;

// Registers the ten cipher and MAC tools, the three key-derivation tools
// and the three signing and RSA tools; idempotent.
void InitComponent();

}  // namespace crypto::tools::stdprims
