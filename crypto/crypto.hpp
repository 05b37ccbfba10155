// The crypto library's root: package-wide settings, the random source, the
// password strength estimate, the fixed error values and the initialisation
// that makes the registered tools usable outside sessions.
//
// Settings and the random source are read without locks; an embedding
// program changes them before the library is used (the custom random reader
// is swapped atomically and may be changed at any time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/tools/tools.hpp"
#include "foundation/errors/errors.hpp"

namespace crypto {

using foundation::Error;
using foundation::Result;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Fixed errors, compared by identity.
const Error& ErrIntegrityViolation();             // "integrity violation"
const Error& ErrConfidentialityViolation();       // "confidentiality violation"
const Error& ErrAuthenticityViolation();          // "authenticity violation"
const Error& ErrInsufficientRandom();             // the tools' value of the same text
const Error& ErrIncompatibleFileFormatVersion();  // "incompatible file format version"
const Error& ErrIncompatibleWireFormatVersion();  // "incompatible wire format version"
const Error& ErrSignetNotFound();                 // "could not find signet"
const Error& ErrEnvelopeNotFound();               // "could not find envelope"
// Internal to the library: helpers without a session or key derivation.
const Error& errNoSession();  // "helper is used outside of session"
const Error& errNoKDF();      // "session has no key derivation tool"

// Package-wide settings with their start values.
struct Settings {
  // Level in bits used when neither a minimum nor the envelope sets one.
  int defaultSecurityLevel = 128;
  // Desired minimum level; 0 means unset.
  int minimumSecurityLevel = 0;
  // Symmetric key size in bytes used when a session sets none.
  int defaultSymmetricKeySize = 16;
  // Minimum symmetric key size in bytes; 0 means unset.
  int minimumSymmetricKeySize = 0;
  // Messages after which a wire session may exchange keys again.
  uint64_t wireReKeyAfterMsgs = 100000;
  // Pool size added for password characters outside the known sets.
  int passwordExtraPoolSize = 32;
};

// The settings in effect. REQUIRES: changed only before the library is used.
Settings& settings();

// Random returns the replacement reader when one is installed, else the
// platform's secure random source.
tools::RandomReader& Random();
// SetRandomReader installs a replacement reader (kept by the caller for as
// long as it is installed); nullptr goes back to the platform source.
void SetRandomReader(tools::RandomReader* reader);
// RandomBytes reads n bytes from Random() in one read. A read error is
// returned unchanged; a shorter read is ErrInsufficientRandom().
Result<Bytes> RandomBytes(size_t n);

// CalculatePasswordSecurityLevel estimates the bits of security of a
// password processed with the given work factor, or -1 for a password that
// is exceptionally weak. Work factors below 1 count as 1; a level too large
// for an int gives the largest int.
int CalculatePasswordSecurityLevel(std::string_view password, int64_t iterations);

// InitComponent registers every tool and gives each its static instance;
// idempotent.
void InitComponent();

}  // namespace crypto
