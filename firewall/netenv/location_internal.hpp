// Inside the device location: what the traceroute shares with the list.
#pragma once

#include "firewall/netenv/location.hpp"
#include "foundation/concurrency/context.hpp"

namespace firewall::netenv {

// Looks addresses up for one computation. Without an open database a
// lookup waits (up to a second) for one; once an IP version was found
// without one, its further addresses are not waited for.
class GeoLookup {
 public:
  Result<geoip::Location> operator()(const netutils::IP& ip);

 private:
  bool missing_[2] = {false, false};  // by IPv4, IPv6
};

// AddIP with the lookups of a computation.
std::pair<DeviceLocationPtr, bool> addIP(DeviceLocations& dl, const netutils::IP& ip,
                                         std::string_view source, GeoLookup& geo);

// getLocationFromTraceroute: starts one traceroute, or joins the one
// running, and waits for it (ending with ctx's error when ctx ends first,
// while the traceroute runs on) and takes its result. The lookups of a new
// one start from a copy of geo.
Result<DeviceLocationPtr> traceroute(DeviceLocations& dl,
                                     const foundation::concurrency::Context& ctx, GeoLookup& geo);
// How many callers wait for a running traceroute (tests).
size_t tracerouteWaitersForTesting();
// Whether a traceroute runs (tests).
bool tracerouteRunningForTesting();

// A copy of the current hooks.
LocationHooks locationHooks();
// The parsed location test address (parsed now if prepare did not run).
Result<netutils::IP> locationTestAddress();

}  // namespace firewall::netenv
