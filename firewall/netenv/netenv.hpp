// The network environment: the device's own addresses, its default gateways
// and the nameservers the operating system is configured to use.
//
// Gateways come from the kernel's routing tables, nameservers from the
// network manager (over D-Bus on the system bus) and "/etc/resolv.conf".
// Both lists are cached and read again only after the network changed
// (see GetNetworkChangedFlag).
//
// All functions are safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/broadcast_flag.hpp"

namespace foundation::structs {
template <class T>
struct StructType;
}

namespace firewall::netenv {

using foundation::Error;
using foundation::Result;
namespace netutils = firewall::network::netutils;

// One system nameserver with the search domains of the configuration it
// came from.
struct Nameserver {
  netutils::IP IP;
  std::vector<std::string> Search;

  static foundation::structs::StructType<Nameserver> Describe();
};

struct AssignedAddresses {
  std::vector<netutils::IP> IPv4;  // 4-byte form
  std::vector<netutils::IP> IPv6;
};

// GetAssignedAddresses lists the addresses of the device's interfaces.
Result<AssignedAddresses> GetAssignedAddresses();
// GetAssignedGlobalAddresses keeps the addresses whose scope is global.
Result<AssignedAddresses> GetAssignedGlobalAddresses();

// IPv6Enabled tells whether the device had an IPv6 address when the module
// prepared (true until then).
bool IPv6Enabled();

// Gateways lists the default gateways: IPv4 ones (in mapped form) first,
// then IPv6 ones, each in routing-table order. Never fails; problems are
// logged and give a shorter list.
std::vector<netutils::IP> Gateways();

// Nameservers lists the system nameservers: the network manager's first,
// then those of "/etc/resolv.conf" with an address not listed yet. Never
// fails; problems are logged and give a shorter list.
std::vector<Nameserver> Nameservers();

// GetNetworkChangedFlag returns a new flag that starts set and is set again
// by every network change; the holder refreshes it after reacting.
foundation::utils::Flag GetNetworkChangedFlag();

}  // namespace firewall::netenv
