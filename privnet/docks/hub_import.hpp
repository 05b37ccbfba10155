// Importing a peer hub's signed announcement and status into the hub store,
// and checking, on a public hub, that its announced IP addresses really
// reach that hub before they are trusted.
//
// Imports take the package-wide hubImportLock only to apply the messages
// and to store the result; the IP checks (ship launches and verification
// handshakes of up to 120 s each) run outside it, so one hub with
// unreachable addresses does not hold up every other crane start. Imports
// of the same hub ID still run one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "foundation/concurrency/context.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::docks {

struct ImportResult {
  // May accompany an error: the caller decides whether to use it.
  std::shared_ptr<hub::Hub> hub;
  // The data changed the hub and it was stored.
  bool changed = false;
  Error err;
};

// Applies the announcement and status (empty: not given), checks the hub ID
// against hubID (empty: any), verifies the IPs on a public hub and stores
// what changed.
ImportResult ImportAndVerifyHubInfo(const Context& ctx, std::string_view hubID,
                                    std::span<const uint8_t> announcement, std::string_view mapName,
                                    std::span<const uint8_t> status, hub::Scope scope);

// Runs the hub verification handshake over a short-lived crane to the hub at
// exactly this address.
foundation::Error verifyHubIP(const Context& ctx, const std::shared_ptr<hub::Hub>& h,
                              const hub::IP& ip);

}  // namespace privnet::docks
