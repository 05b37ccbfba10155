// Pin state flags and hub types: what searches over the map select pins by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace privnet::navigator {

// A 16-bit flag set; 128 is not used.
enum PinState : uint16_t {
  StateNone = 0,
  StateInvalid = 1,
  StateSuperseded = 2,
  StateFailing = 4,
  StateOffline = 8,
  StateHasRequiredInfo = 16,
  StateReachable = 32,
  StateActive = 64,
  StateTrusted = 256,
  StateUsageDiscouraged = 512,
  StateUsageAsHomeDiscouraged = 1024,
  StateUsageAsDestinationDiscouraged = 2048,
  StateIsHomeHub = 4096,

  // Reachable and Active.
  StateSummaryRegard = 96,
  // Invalid, Superseded, Failing, Offline, UsageDiscouraged, IsHomeHub.
  StateSummaryDisregard = 4623,
};

constexpr PinState operator|(PinState a, PinState b) {
  return static_cast<PinState>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}
constexpr PinState operator&(PinState a, PinState b) {
  return static_cast<PinState>(static_cast<uint16_t>(a) & static_cast<uint16_t>(b));
}
constexpr PinState operator~(PinState a) {
  return static_cast<PinState>(static_cast<uint16_t>(~static_cast<uint16_t>(a)));
}
constexpr PinState& operator|=(PinState& a, PinState b) { return a = a | b; }
constexpr PinState& operator&=(PinState& a, PinState b) { return a = a & b; }

// Every flag of `flags` is set.
constexpr bool Has(PinState s, PinState flags) { return (s & flags) == flags; }
// At least one flag of `flags` is set.
constexpr bool HasAnyOf(PinState s, PinState flags) { return (s & flags) != StateNone; }

// The single flags in listing order.
inline constexpr PinState allStates[] = {
    StateInvalid,          StateSuperseded,       StateFailing,
    StateOffline,          StateHasRequiredInfo,  StateReachable,
    StateActive,           StateTrusted,          StateUsageDiscouraged,
    StateUsageAsHomeDiscouraged, StateUsageAsDestinationDiscouraged, StateIsHomeHub,
};

// Names of the set flags in listing order; empty for StateNone.
std::vector<std::string> Export(PinState s);
// The names joined by ", "; "None" when no flag is set.
std::string String(PinState s);
// Name of one flag value: "None" for 0, "Unknown" for anything else that is
// not a single flag.
std::string_view Name(PinState s);

// What a hub is selected for.
enum class HubType : uint8_t {
  HomeHub = 0,
  TransitHub = 1,
  DestinationHub = 2,
};

}  // namespace privnet::navigator
