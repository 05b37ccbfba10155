/*
 * Drives a tool without a real session. NewInstance looks the tool up, builds its logic and hands
 * it a helper that knows the tool's info. When the logic later asks for keys or nonces, the helper
 * sizes them from that info and fills them from keyStream, so keyStream has to be set first, for
 * instance through UseKDF. Failed lookups throw, while the helper and the signet return their
 * errors.
 */
#include "crypto/tools/testing/testing.hpp"

#include <stdexcept>

#include "foundation/errors/errors.hpp"

namespace crypto::tools::testing {

namespace errors = foundation::errors;

void TestHelper::Burn(std::initializer_list<std::span<uint8_t>> buffers) {
  for (auto b : buffers) tools::Burn(b);
}

Error TestHelper::FillNewSessionKey(std::span<uint8_t> key) {
  if (!keyStream) return errors::New("helper has no key derivation");
  return keyStream(key);
}

Result<Bytes> TestHelper::NewSessionKey() {
  const int n = info != nullptr && info->KeySize > 0 ? info->KeySize : defaultKeySize;
  Bytes key(static_cast<size_t>(n));
  if (Error err = FillNewSessionKey(key)) return errors::Unexpected(err);
  return key;
}

Result<Bytes> TestHelper::NewSessionNonce() {
  // A nonce size of 12 in the info gives 12 bytes; without info, or with size 0, the default key
  // size of 16 applies to nonces as well.
  const int n = info != nullptr && info->NonceSize > 0 ? info->NonceSize : defaultKeySize;
  Bytes nonce(static_cast<size_t>(n));
  if (Error err = FillNewSessionKey(nonce)) return errors::Unexpected(err);
  return nonce;
}

Result<Bytes> TestHelper::RandomBytes(size_t n) {
  Bytes b(n);
  auto got = random->Read(b);
  if (!got) return errors::Unexpected(got.error());
  // Reads once and treats a short read as an error, where ReadFull would ask again for the rest.
  if (*got < n) return errors::Unexpected(ErrInsufficientRandom());
  return b;
}

void TestHelper::UseKDF(ToolLogic* kdf) {
  // Captures the bare pointer, so kdf must outlive every later request for a key or nonce.
  keyStream = [kdf](std::span<uint8_t> out) { return kdf->DeriveKeyWriteTo(out); };
}

Error TestSignet::LoadKey() {
  // Counted before the early return, so calls that find a key already loaded show up too.
  ++loadCalls;
  if (publicKey) return Error();
  if (logic == nullptr) return errors::New("signet has no tool");
  return logic->LoadKey(*this);
}

void TestSignet::SetLoadedKeys(KeyPtr pub, KeyPtr priv) {
  publicKey = std::move(pub);
  privateKey = std::move(priv);
}

void TestSignet::SetStoredKey(Bytes k, bool pub) {
  key = std::move(k);
  isPublic = pub;
}

const Error& FailingRandom::Err() {
  static const Error e = errors::Sentinel("random source broke");
  return e;
}

Result<size_t> FailingRandom::Read(std::span<uint8_t>) { return errors::Unexpected(Err()); }

Result<size_t> CountingRandom::Read(std::span<uint8_t> buf) {
  // The counter wraps from 255 to 0 and carries on across reads.
  for (auto& b : buf) b = next_++;
  return buf.size();
}

Instance NewInstance(std::string_view tool, std::string_view hashTool, HashSumFunc hashSum) {
  auto t = Get(tool);
  if (!t) throw std::runtime_error(t.error().Message());
  const hashtools::HashTool* h = nullptr;
  if (!hashTool.empty()) {
    auto ht = hashtools::Get(hashTool);
    if (!ht) throw std::runtime_error(ht.error().Message());
    h = *ht;
  }
  Instance in{(*t)->Factory(), std::make_shared<TestHelper>((*t)->Info)};
  // The helper is shared with the logic, so settings changed through the instance still reach the
  // tool after Init.
  in.logic->Init(*t, in.helper, h, std::move(hashSum));
  return in;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    const int v = nibble(c);
    if (v < 0) continue;  // spaces and line breaks in vectors
    if (hi < 0) {
      hi = v;
    } else {
      // For "7f", hi holds 7 until f gives 15, and 7 << 4 | 15 is 0x7f.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t v : b) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

}  // namespace crypto::tools::testing
