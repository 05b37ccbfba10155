// Test support for sessions and letters: a trust store over a map, a random
// source with fixed bytes, key pairs, and a way to register suites and
// tools that the library does not ship.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/envelope.hpp"
#include "crypto/suites.hpp"

namespace crypto::testing {

// A trust store over a map. Asked for the public form of a tool's key, it
// hands out a new signet holding only the stored public key, as a store
// that keeps keys on disk would.
class MapStore : public TrustStore {
 public:
  Result<std::shared_ptr<Signet>> GetSignet(std::string_view id, bool recipient) override;
  void Add(std::shared_ptr<Signet> s) { signets[s->ID] = std::move(s); }

  std::map<std::string, std::shared_ptr<Signet>, std::less<>> signets;
  int lookups = 0;
};

// Serves the given bytes once, then nothing (a short read without error).
class FixedRandom : public tools::RandomReader {
 public:
  explicit FixedRandom(Bytes b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  Bytes b_;
  size_t pos_ = 0;
};

// Installs a random source for the life of the object.
class ScopedRandom {
 public:
  explicit ScopedRandom(tools::RandomReader* r) { SetRandomReader(r); }
  ~ScopedRandom() { SetRandomReader(nullptr); }
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;
};

// NewKeyPair returns a signet of the tool with a new key pair, stored.
std::shared_ptr<Signet> NewKeyPair(std::string_view scheme, std::string id);
// Key returns a pre-shared key signet ("key").
std::shared_ptr<Signet> Key(std::string id, Bytes key);
// Ref returns a signet that names only its ID and scheme.
std::shared_ptr<Signet> Ref(std::string id, std::string scheme);

// RegisterSuite adds a suite for tests (level 128, recommended); an ID that
// is registered already keeps its suite. REQUIRES: called before sessions
// of other threads read the registry.
void RegisterSuite(std::string id, std::vector<std::string> tools, std::string_view provides);

// RegisterTestTools registers tools without working operations whose
// descriptions exercise session assembly: "TEST-PASS" (password
// derivation), "TEST-KDF" (key derivation), "TEST-AEAD" (integrated
// cipher, no key size), all of level 0; "TEST-NEEDS-LEVEL" and
// "TEST-NEEDS-KEYSIZE" (no purpose, asking for a level and a key size);
// "TEST-MANAGED-CIPHER" (a cipher asking for a managed hasher) and
// "TEST-BROKEN" (a cipher of level -1). Idempotent.
void RegisterTestTools();

}  // namespace crypto::testing
