/*
 * Holds the library's process-wide state and the functions built on it. Error values are
 * function-local statics, so each accessor hands out one lasting object that can be compared by
 * identity. Random bytes come through an atomically swapped reader pointer, with the platform
 * source standing in while it is null. The password estimate reads the shared settings, and
 * initialisation registers the tools before it builds their static instances.
 */
#include "crypto/crypto.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <string>

#include "crypto/helper.hpp"
#include "crypto/tools/all/all.hpp"

namespace crypto {

namespace errors = foundation::errors;

const Error& ErrIntegrityViolation() {
  static const Error e = errors::Sentinel("integrity violation");
  return e;
}
const Error& ErrConfidentialityViolation() {
  static const Error e = errors::Sentinel("confidentiality violation");
  return e;
}
const Error& ErrAuthenticityViolation() {
  static const Error e = errors::Sentinel("authenticity violation");
  return e;
}
// Forwards the tools' own value, so comparison by identity holds whichever accessor a caller uses.
const Error& ErrInsufficientRandom() { return tools::ErrInsufficientRandom(); }
const Error& ErrIncompatibleFileFormatVersion() {
  static const Error e = errors::Sentinel("incompatible file format version");
  return e;
}
const Error& ErrIncompatibleWireFormatVersion() {
  static const Error e = errors::Sentinel("incompatible wire format version");
  return e;
}
const Error& ErrSignetNotFound() {
  static const Error e = errors::Sentinel("could not find signet");
  return e;
}
const Error& ErrEnvelopeNotFound() {
  static const Error e = errors::Sentinel("could not find envelope");
  return e;
}
const Error& errNoSession() {
  static const Error e = errors::Sentinel("helper is used outside of session");
  return e;
}
const Error& errNoKDF() {
  static const Error e = errors::Sentinel("session has no key derivation tool");
  return e;
}

Settings& settings() {
  static auto* s = new Settings;
  return *s;
}

// Random source

namespace {

std::atomic<tools::RandomReader*>& customRandReader() {
  static auto* r = new std::atomic<tools::RandomReader*>(nullptr);
  return *r;
}

}  // namespace

tools::RandomReader& Random() {
  // Pairs with the release store in SetRandomReader: a thread that sees a new pointer also sees
  // the reader's setup done before installation.
  tools::RandomReader* r = customRandReader().load(std::memory_order_acquire);
  return r != nullptr ? *r : tools::SystemRandom();
}

void SetRandomReader(tools::RandomReader* reader) {
  customRandReader().store(reader, std::memory_order_release);
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  auto got = Random().Read(b);
  if (!got) return errors::Unexpected(got.error());
  // A short read leaves the tail of b at its initial zero bytes, so the whole buffer is dropped.
  if (*got < n) return errors::Unexpected(ErrInsufficientRandom());
  return b;
}

// Password strength

namespace {

const std::array<std::string, 5>& passwordCharSets() {
  static const auto* sets = [] {
    std::string punct;
    for (int c = 0x21; c <= 0x7E; ++c) {
      const bool listed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ',' || c == '_';
      // 28 characters get here: 94 in the range, less 62 letters and digits and the 4 listed
      // marks.
      if (!listed) punct.push_back(static_cast<char>(c));
    }
    return new std::array<std::string, 5>{
        "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789", "- .,_", punct};
  }();
  return *sets;
}

int64_t countRuneInString(std::string_view s, char c) {
  int64_t n = 0;
  for (char x : s) n += x == c ? 1 : 0;
  return n;
}

}  // namespace

int CalculatePasswordSecurityLevel(std::string_view password, int64_t iterations) {
  const auto length = static_cast<int64_t>(password.size());
  int64_t charactersFound = 0;
  int64_t distinctCharactersFound = 0;
  int64_t characterPoolSize = 0;

  for (const std::string& set : passwordCharSets()) {
    bool found = false;
    for (char c : set) {
      const int64_t count = countRuneInString(password, c);
      // Rejects a character that makes up a quarter or more: 2 of 9 passes (8 < 9), 1 of 4 fails.
      // An empty password fails here too, as 0 >= 0.
      if (4 * count >= length) return -1;
      if (count > 0) {
        ++distinctCharactersFound;
        charactersFound += count;
        found = true;
      }
    }
    if (found) characterPoolSize += static_cast<int64_t>(set.size());
  }
  // Rejects an average of four or more uses per distinct character. Passing also means at least
  // one set matched, so the pool is not zero for the logarithm below.
  if (length >= 4 * distinctCharactersFound) return -1;
  if (charactersFound < length) characterPoolSize += settings().passwordExtraPoolSize;

  // entropy - 1 + log2(iterations), kept in logarithms so that nothing
  // overflows; a work factor below one guess per attempt adds nothing.
  const double entropy =
      static_cast<double>(length) * std::log2(static_cast<double>(characterPoolSize));
  const double work = iterations > 1 ? std::log2(static_cast<double>(iterations)) : 0.0;
  const double level = entropy - 1 + work;
  // Converting a double beyond int's range is undefined, so the cap comes before the cast.
  if (!std::isfinite(level) || level >= static_cast<double>(INT_MAX)) return INT_MAX;
  // Clamping to 0 keeps -1 reserved for rejected passwords.
  if (level <= 0) return 0;
  return static_cast<int>(level);
}

// Initialisation

void InitComponent() {
  // The static's initialiser runs once; concurrent first callers wait until it has finished.
  static const bool done = [] {
    tools::all::InitComponent();
    for (tools::Tool* t : tools::AsList()) {
      if (t->StaticLogic) continue;
      // Set before Init runs; the helper passed next gets the tool's info but no session.
      t->StaticLogic = t->Factory();
      t->StaticLogic->Init(t, std::make_shared<Helper>(t->Info), nullptr, nullptr);
    }
    return true;
  }();
  (void)done;
}

}  // namespace crypto
