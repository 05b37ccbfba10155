// Suites: named, registered tool sets that envelopes choose by identifier.
//
// A tool entry is a tool name of the tool registry, optionally followed by
// a hash tool name in parentheses ("HKDF(BLAKE2b-256)"). The registry holds
// the six suites below from first use on and is only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/requirements.hpp"

namespace crypto {

inline constexpr uint8_t SuiteStatusDeprecated = 0;
inline constexpr uint8_t SuiteStatusPermitted = 1;
inline constexpr uint8_t SuiteStatusRecommended = 2;

struct Suite {
  std::string ID;
  std::vector<std::string> Tools;
  Requirements Provides;
  int SecurityLevel = 0;
  uint8_t Status = SuiteStatusDeprecated;
};

inline constexpr std::string_view SuiteKeyV1 = "key_v1";
inline constexpr std::string_view SuitePasswordV1 = "pw_v1";
inline constexpr std::string_view SuiteRcptOnlyV1 = "rcpt_v1";
inline constexpr std::string_view SuiteSignV1 = "sign_v1";
inline constexpr std::string_view SuiteCompleteV1 = "v1";
inline constexpr std::string_view SuiteWireV1 = "w1";

inline constexpr std::string_view SuiteKey = SuiteKeyV1;
inline constexpr std::string_view SuitePassword = SuitePasswordV1;
inline constexpr std::string_view SuiteRcptOnly = SuiteRcptOnlyV1;
inline constexpr std::string_view SuiteSign = SuiteSignV1;
inline constexpr std::string_view SuiteComplete = SuiteCompleteV1;
inline constexpr std::string_view SuiteWire = SuiteWireV1;

// GetSuite returns the registered suite, or nullptr when there is none.
const Suite* GetSuite(std::string_view id);

// Suites returns the registered suites in registration order.
const std::vector<const Suite*>& Suites();

// registerSuite adds the suite unless its ID is registered already.
// REQUIRES: called during initialisation only.
void registerSuite(Suite suite);

}  // namespace crypto
