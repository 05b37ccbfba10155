/*
 * Derives keys in two ways: HKDF turns key material into a continuing stream, while PBKDF2 and
 * scrypt turn a password into one key of the helper's default size. HKDF must be initialised
 * before keys are read, and each read continues where the last one ended.
 */
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <stdexcept>

#include "crypto/tools/stdprims/hmac.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"

namespace crypto::tools::stdprims {

namespace errors = foundation::errors;

// HKDF

HKDF::HKDF() = default;
// Defined here because deleting reader_ needs the full hkdfStream type from hmac.hpp.
HKDF::~HKDF() = default;

// The nonce serves as the HKDF salt. Only the first material part must be non-empty. The checks
// run before reader_ is touched, so a refused call leaves a running stream as it was.
Error HKDF::InitKeyDerivation(ByteView nonce, std::span<const ByteView> material) {
  if (material.empty() || material[0].empty() || nonce.empty()) {
    return errors::New("must supply at least one key and a nonce as key material");
  }
  if (HashTool() == nullptr) return errors::New("HKDF has no hash tool");
  // One stream per instance, started anew for every letter.
  if (!reader_) reader_ = std::make_unique<detail::hkdfStream>(*HashTool());
  reader_->Init(nonce, material);
  return Error();
}

Error HKDF::DeriveKeyWriteTo(std::span<uint8_t> out) {
  if (!reader_) return errors::New("failed to generate key: key derivation is not initialised");
  if (Error err = reader_->Read(out)) {
    return errors::WithMessage(err, "failed to generate key: " + err.Message());
  }
  return Error();
}

// Advances the same stream as DeriveKeyWriteTo: two calls for 16 bytes give the two halves of one
// call for 32.
Result<Bytes> HKDF::DeriveKey(size_t size) {
  Bytes key(size);
  if (Error err = DeriveKeyWriteTo(key)) return errors::Unexpected(err);
  return key;
}

// PBKDF2

Result<Bytes> PBKDF2::DeriveKeyFromPassword(ByteView password, ByteView salt) {
  // Fetched once and shared by all instances, so hashFactory_ is read on the first call only. A
  // null result is remembered too.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, hashFactory_, nullptr);
  Bytes key(static_cast<size_t>(Helper()->DefaultSymmetricKeySize()));
  // OpenSSL takes both lengths as int; a longer input must be refused before the casts would cut
  // it.
  if (md == nullptr || password.size() > INT_MAX || salt.size() > INT_MAX ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations_, md,
                        static_cast<int>(key.size()), key.data()) != 1) {
    return errors::Unexpected(ossl::Error("failed to derive key with PBKDF2"));
  }
  return key;
}

// SCRYPT

Result<Bytes> SCRYPT::DeriveKeyFromPassword(ByteView password, ByteView salt) {
  // Working memory: 128·r·(N+2) bytes for V plus 128·r·p for B, and room.
  const uint64_t maxMem = 128 * r_ * (n_ + 2) + 128 * r_ * p_ + (1 << 20);
  // OpenSSL fails if the work needs more than maxMem. With n_ = 1024, r_ = 8 and p_ = 1 the limit
  // is 1050624 + 1024 + 1048576 = 2100224 bytes.
  Bytes key(static_cast<size_t>(Helper()->DefaultSymmetricKeySize()));
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(),
                     salt.size(), n_, r_, p_, maxMem, key.data(), key.size()) != 1) {
    return errors::Unexpected(ossl::Error("failed to derive key with scrypt"));
  }
  return key;
}

}  // namespace crypto::tools::stdprims
