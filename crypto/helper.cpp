#include "crypto/helper.hpp"

namespace crypto {

namespace errors = foundation::errors;

void Helper::Burn(std::initializer_list<std::span<uint8_t>> buffers) {
  for (auto b : buffers) tools::Burn(b);
}

int Helper::DefaultSymmetricKeySize() { return settings().defaultSymmetricKeySize; }

Error Helper::FillNewSessionKey(std::span<uint8_t>) { return errNoSession(); }

int Helper::MaxSecurityLevel() { return settings().defaultSecurityLevel; }

Result<Bytes> Helper::NewSessionKey() { return errors::Unexpected(errNoSession()); }

Result<Bytes> Helper::NewSessionNonce() { return errors::Unexpected(errNoSession()); }

tools::RandomReader& Helper::Random() { return crypto::Random(); }

Result<Bytes> Helper::RandomBytes(size_t n) { return crypto::RandomBytes(n); }

int Helper::SecurityLevel() { return settings().defaultSecurityLevel; }

}  // namespace crypto
