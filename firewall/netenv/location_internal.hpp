// Inside the device location: what the traceroute shares with the list.
#pragma once

#include "firewall/netenv/location.hpp"

namespace firewall::netenv {

// A copy of the current hooks.
LocationHooks locationHooks();
// The parsed location test address (parsed now if prepare did not run).
Result<netutils::IP> locationTestAddress();

}  // namespace firewall::netenv
