// Names of well-known ports and IP protocols, both ways, so that endpoint
// rules can be written as "UDP/DNS" and shown with names where one exists.
// Names are upper case; callers upper-case user input before a lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace firewall::network::reference {

// The name of a port ("DNS" for 53), if it has one.
std::optional<std::string_view> GetPortName(uint16_t port);
// The port of an upper-case name ("DNS" gives 53; "dns" gives nothing).
std::optional<uint16_t> GetPortNumber(std::string_view name);

// The name of an IP protocol number ("TCP" for 6), if it has one.
std::optional<std::string_view> GetProtocolName(uint8_t protocol);
// The protocol number of an upper-case name.
std::optional<uint8_t> GetProtocolNumber(std::string_view name);

}  // namespace firewall::network::reference
