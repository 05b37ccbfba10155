// Hub verification: a client proves that its peer holds the identity key of
// the hub it meant to reach. It sends a random challenge with a purpose and
// its reference; the hub adds its reference and signs the whole with its
// identity key; the client checks the signature against the hub's public key
// and compares every field.
//
// Request: 'J' and the compact JSON of a Verification with "sr" empty.
// Response: a "sign_v1" letter by the hub's identity, its data 'J' and the
// JSON of the Verification with "sr" set, written as 'J' and the letter's JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/structs/structs.hpp"
#include "privnet/cabin/identity.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::cabin {

inline constexpr size_t verificationChallengeSize = 32;
inline constexpr size_t verificationChallengeMinSize = 16;
inline constexpr std::string_view verificationSigningSuite = "sign_v1";

class Verification {
 public:
  std::vector<uint8_t> Challenge;  // "c"
  std::string Purpose;             // "p"
  std::string ClientReference;     // "cr"
  std::string ServerReference;     // "sr"

  static foundation::structs::StructType<Verification> Describe();

  // Checks a response against this pending verification; the hub's public
  // key must have signed it.
  Error Verify(std::span<const uint8_t> response, const hub::Hub& hub) const;
};

struct VerificationRequest {
  Verification pending;  // with the expected server reference
  std::vector<uint8_t> request;
};

Result<VerificationRequest> CreateVerificationRequest(std::string_view purpose,
                                                      std::string_view clientReference,
                                                      std::string_view serverReference);

// Replaces the random source of challenges and exchange key IDs (null: the
// process-wide one).
void SetRandomSourceForTesting(std::function<Result<std::vector<uint8_t>>(size_t)> fn);

// Equal length, then every byte compared without early exit.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace privnet::cabin
