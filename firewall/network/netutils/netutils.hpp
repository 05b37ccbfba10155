// Words for addresses: the scope of an IP address, the check for a fully
// qualified domain name, and DNS address records for a list of addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "firewall/network/dnsmsg/dnsmsg.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::network::netutils {

using foundation::Result;

// Where an address is valid. The plugin protocol uses 0 to 6 alike.
enum class IPScope : int8_t {
  Invalid = -1,  // unspecified, documentation, reserved or malformed
  Undefined = 0,
  HostLocal = 1,  // loopback
  LinkLocal = 2,
  SiteLocal = 3,  // private and shared address space
  Global = 4,
  LocalMulticast = 5,  // multicast and broadcast that stay in the local network
  GlobalMulticast = 6,
};

constexpr bool IsLocalhost(IPScope s) { return s == IPScope::HostLocal; }
constexpr bool IsLAN(IPScope s) {
  return s == IPScope::LinkLocal || s == IPScope::SiteLocal || s == IPScope::LocalMulticast;
}
constexpr bool IsGlobal(IPScope s) { return s == IPScope::Global || s == IPScope::GlobalMulticast; }

// GetIPScope classifies an address of 4 or 16 bytes (IPv4-mapped addresses
// by the IPv4 rules); any other length is Invalid.
IPScope GetIPScope(std::span<const uint8_t> ip);
IPScope GetIPScope(const IP& ip);

// IsValidFqdn tells whether text is a fully qualified domain name with the
// closing dot: lower-case letters, digits, "_" and "-" in labels of at most
// 63 bytes (the last at least 2), or under ".local." any character from 0x07
// to "~" and some Latin letters. The root "." is valid; text over 256 bytes
// is not.
bool IsValidFqdn(std::string_view fqdn);

// IPsToRRs makes one record per address, in order: A for IPv4 addresses,
// AAAA for others, class IN, TTL 17, owned by domain (presentation format).
// Fails with "failed to create record for %s: %w" (address, cause) when the
// domain is no valid name or an address is empty.
Result<std::vector<dnsmsg::RR>> IPsToRRs(std::string_view domain, std::span<const IP> ips);

}  // namespace firewall::network::netutils
