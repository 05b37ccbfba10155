/*
 * Answers a tool's requests for sizes, levels, key material and random bytes, from its session
 * where that has a value and otherwise from the package settings. Key and nonce requests pass
 * through kdf(), which checks the session before its key derivation, so code after a successful
 * kdf() can use session_ without another null check.
 */
#include "crypto/helper.hpp"

#include "crypto/session.hpp"

namespace crypto {

namespace errors = foundation::errors;

Result<tools::ToolLogic*> Helper::kdf() const {
  if (session_ == nullptr) return errors::Unexpected(errNoSession());
  if (session_->kdf_ == nullptr) return errors::Unexpected(errNoKDF());
  return session_->kdf_;
}

void Helper::Burn(std::initializer_list<std::span<uint8_t>> buffers) {
  for (auto b : buffers) tools::Burn(b);
}

int Helper::DefaultSymmetricKeySize() {
  // Zero or less counts as unset, so a session without a size of its own falls through to the
  // settings.
  if (session_ != nullptr && session_->DefaultSymmetricKeySize > 0) {
    return session_->DefaultSymmetricKeySize;
  }
  return settings().defaultSymmetricKeySize;
}

Error Helper::FillNewSessionKey(std::span<uint8_t> key) {
  auto k = kdf();
  if (!k) return k.error();
  return (*k)->DeriveKeyWriteTo(key);
}

int Helper::MaxSecurityLevel() {
  if (session_ != nullptr && session_->maxSecurityLevel_ > 0) return session_->maxSecurityLevel_;
  return settings().defaultSecurityLevel;
}

Result<Bytes> Helper::NewSessionKey() {
  auto k = kdf();
  if (!k) return errors::Unexpected(k.error());
  // The tool's own KeySize wins over the session's size; if neither is positive, zero bytes are
  // requested, because a negative int cast to size_t would become huge.
  const int n =
      info_ != nullptr && info_->KeySize > 0 ? info_->KeySize : session_->DefaultSymmetricKeySize;
  return (*k)->DeriveKey(static_cast<size_t>(n > 0 ? n : 0));
}

Result<Bytes> Helper::NewSessionNonce() {
  auto k = kdf();
  if (!k) return errors::Unexpected(k.error());
  const int n = info_ != nullptr && info_->NonceSize > 0 ? info_->NonceSize
                                                         : session_->DefaultSymmetricKeySize;
  return (*k)->DeriveKey(static_cast<size_t>(n > 0 ? n : 0));
}

tools::RandomReader& Helper::Random() { return crypto::Random(); }

Result<Bytes> Helper::RandomBytes(size_t n) { return crypto::RandomBytes(n); }

int Helper::SecurityLevel() {
  if (session_ != nullptr && session_->SecurityLevel > 0) return session_->SecurityLevel;
  return settings().defaultSecurityLevel;
}

}  // namespace crypto
