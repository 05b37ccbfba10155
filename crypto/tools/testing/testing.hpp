// A small session stand-in for driving tools in tests and benchmarks: a
// helper with settable levels, key size, random source and key stream, a
// signet, and instances of registered tools made ready for use.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "crypto/tools/tools.hpp"

namespace crypto::tools::testing {

class TestHelper : public HelperInt {
 public:
  explicit TestHelper(const ToolInfo* info = nullptr) : info(info) {}

  void Burn(std::initializer_list<std::span<uint8_t>> buffers) override;
  int DefaultSymmetricKeySize() override { return defaultKeySize; }
  Error FillNewSessionKey(std::span<uint8_t> key) override;
  int MaxSecurityLevel() override { return maxSecurityLevel; }
  Result<Bytes> NewSessionKey() override;
  Result<Bytes> NewSessionNonce() override;
  RandomReader& Random() override { return *random; }
  Result<Bytes> RandomBytes(size_t n) override;
  int SecurityLevel() override { return securityLevel; }

  // UseKDF draws session keys and nonces from the instance's key stream.
  void UseKDF(ToolLogic* kdf);

  const ToolInfo* info;
  int defaultKeySize = 16;
  int maxSecurityLevel = 128;
  int securityLevel = 128;
  RandomReader* random = &SystemRandom();
  // Fills buffers with the next key stream bytes; unset fails.
  std::function<Error(std::span<uint8_t>)> keyStream;
};

class TestSignet : public SignetInt {
 public:
  TestSignet() = default;
  TestSignet(Bytes key, bool isPublic) : key(std::move(key)), isPublic(isPublic) {}

  StoredKey GetStoredKey() const override { return {key, isPublic}; }
  // Loads through `logic` (the signet's tool), unless a public key is loaded.
  Error LoadKey() override;
  KeyPtr PrivateKey() const override { return privateKey; }
  KeyPtr PublicKey() const override { return publicKey; }
  void SetLoadedKeys(KeyPtr pub, KeyPtr priv) override;
  void SetStoredKey(Bytes k, bool pub) override;

  Bytes key;
  bool isPublic = false;
  KeyPtr publicKey, privateKey;
  ToolLogic* logic = nullptr;
  int loadCalls = 0;
};

// Random sources for tests.
class FailingRandom : public RandomReader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override;
  static const Error& Err();  // "random source broke"
};

// Counts its bytes up from a seed: the same seed gives the same bytes.
class CountingRandom : public RandomReader {
 public:
  explicit CountingRandom(uint8_t seed = 0) : next_(seed) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  uint8_t next_;
};

// A registered tool's instance, initialised with its own TestHelper.
struct Instance {
  std::unique_ptr<ToolLogic> logic;
  std::shared_ptr<TestHelper> helper;
  ToolLogic* operator->() const { return logic.get(); }
};

// NewInstance makes an instance of the named tool with the named hash tool
// (none when empty) and hash-sum function.
// REQUIRES: both names are registered.
Instance NewInstance(std::string_view tool, std::string_view hashTool = "",
                     HashSumFunc hashSum = nullptr);

// Hex helpers for vectors.
Bytes FromHex(std::string_view hex);
std::string ToHex(ByteView b);

}  // namespace crypto::tools::testing
