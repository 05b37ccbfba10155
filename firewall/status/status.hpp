// Security level (network rating) and system status.
//
// The security level judges the network the device is in: trusted,
// untrusted or dangerous. Settings whose value is a set of levels are
// active only in the levels they name (SecurityLevelOption). The user
// selects a level through the runtime value "system/security-level", or
// leaves it to the auto-pilot; the system status (levels, online status,
// captive portal) is the live runtime record "system/status".
//
// The levels are atomics: any thread may read them. The active level is
// written only by the worker "auto-pilot", which also holds the selection
// at trusted while the rating system is off (a switch seen by the
// configuration hook only wakes it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/netenv/online.hpp"
#include "foundation/config/option.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/runtime/runtime.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules
namespace foundation::utils::debug {
class Info;
}

namespace firewall::status {

using foundation::Error;

inline constexpr uint8_t SecurityLevelOff = 0;
inline constexpr uint8_t SecurityLevelNormal = 1;
inline constexpr uint8_t SecurityLevelHigh = 2;
inline constexpr uint8_t SecurityLevelExtreme = 4;
inline constexpr uint8_t SecurityLevelsNormalAndHigh = 3;
inline constexpr uint8_t SecurityLevelsNormalAndExtreme = 5;
inline constexpr uint8_t SecurityLevelsHighAndExtreme = 6;
inline constexpr uint8_t SecurityLevelsAll = 7;

inline constexpr std::string_view CfgEnableNetworkRatingSystemKey = "core/enableNetworkRating";
inline constexpr std::string_view DisplayHintSecurityLevel = "security level";

std::string_view SecurityLevelString(uint8_t level);
// True for 0, 1, 2 and 4.
bool IsValidSecurityLevel(uint8_t level);

// The possible values of a security-level setting: the three levels, and
// "Off" followed by them.
const std::vector<foundation::config::PossibleValue>& SecurityLevelValues();
const std::vector<foundation::config::PossibleValue>& AllSecurityLevelValues();

// "runtime:system/status".
struct SystemStatusRecord final : foundation::database::record::Typed<SystemStatusRecord> {
  uint8_t ActiveSecurityLevel = 0;
  uint8_t SelectedSecurityLevel = 0;
  uint8_t ThreatMitigationLevel = 0;
  netenv::OnlineStatus OnlineStatus = netenv::StatusUnknown;
  std::shared_ptr<netenv::CaptivePortal> CaptivePortal;  // a copy of the current one

  static foundation::structs::StructType<SystemStatusRecord> Describe();
};

// What a client writes to "system/security-level".
struct SelectedSecurityLevelRecord final
    : foundation::database::record::Typed<SelectedSecurityLevelRecord> {
  uint8_t SelectedSecurityLevel = 0;

  static foundation::structs::StructType<SelectedSecurityLevelRecord> Describe();
};

uint8_t ActiveSecurityLevel();
uint8_t SelectedSecurityLevel();

// Tells whether the setting under a key is active, given a minimum level.
using SecurityLevelOptionFunc = std::function<bool(uint8_t minLevel)>;
// A setting that is not registered acts as 7: always active.
SecurityLevelOptionFunc SecurityLevelOption(std::string_view key);

bool NetworkRatingEnabled();
// Sets the user value of "core/enableNetworkRating".
Error SetNetworkRating(bool enabled);

// Adds the section "Status: <active level>".
void AddToDebugInfo(foundation::utils::debug::Info& di);

// Registers the module "status"; idempotent.
void InitComponent();

namespace detail {
// Registers the module "status" with fw, publishing on reg.
foundation::modules::Module* registerModule(foundation::modules::Framework& fw,
                                            foundation::runtime::RegistryPtr reg);
// Called with every pushed system status (tests).
void setPushObserverForTesting(std::function<void(const SystemStatusRecord&)> fn);
// Levels and hooks back to their initial state (tests).
void resetForTesting();
}  // namespace detail

}  // namespace firewall::status
