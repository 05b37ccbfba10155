/*
 * Turns pin state flags into text for listings and messages. Export and String both walk
 * allStates, so the names come in that order, and take each name from Name. Bits outside allStates
 * are left out.
 */
#include "privnet/navigator/state.hpp"

namespace privnet::navigator {

// Compares the whole value, so a combination such as 96 gives "Unknown".
std::string_view Name(PinState s) {
  switch (s) {
    case StateNone: return "None";
    case StateInvalid: return "Invalid";
    case StateSuperseded: return "Superseded";
    case StateFailing: return "Failing";
    case StateOffline: return "Offline";
    case StateHasRequiredInfo: return "HasRequiredInfo";
    case StateReachable: return "Reachable";
    case StateActive: return "Active";
    case StateTrusted: return "Trusted";
    case StateUsageDiscouraged: return "UsageDiscouraged";
    case StateUsageAsHomeDiscouraged: return "UsageAsHomeDiscouraged";
    case StateUsageAsDestinationDiscouraged: return "UsageAsDestinationDiscouraged";
    case StateIsHomeHub: return "IsHomeHub";
    default: return "Unknown";
  }
}

std::vector<std::string> Export(PinState s) {
  std::vector<std::string> names;
  for (PinState f : allStates) {
    if (Has(s, f)) names.emplace_back(Name(f));
  }
  return names;
}

std::string String(PinState s) {
  std::string out;
  for (PinState f : allStates) {
    if (!Has(s, f)) continue;
    if (!out.empty()) out += ", ";
    out += Name(f);
  }
  // A state of 88 gives "Offline, HasRequiredInfo, Active"; 128 alone gives "None".
  return out.empty() ? std::string("None") : out;
}

}  // namespace privnet::navigator
