// Options of a public hub ("wyr/publicHub/"), from which the identity builds
// the hub's announcement.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "firewall/netenv/netenv.hpp"
#include "foundation/errors/errors.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::cabin {

inline constexpr std::string_view publicCfgOptionNameKey = "wyr/publicHub/name";
inline constexpr std::string_view publicCfgOptionGroupKey = "wyr/publicHub/group";
inline constexpr std::string_view publicCfgOptionContactAddressKey = "wyr/publicHub/contactAddress";
inline constexpr std::string_view publicCfgOptionContactServiceKey = "wyr/publicHub/contactService";
inline constexpr std::string_view publicCfgOptionHostersKey = "wyr/publicHub/hosters";
inline constexpr std::string_view publicCfgOptionDatacenterKey = "wyr/publicHub/datacenter";
inline constexpr std::string_view publicCfgOptionIPv4Key = "wyr/publicHub/ip4";
inline constexpr std::string_view publicCfgOptionIPv6Key = "wyr/publicHub/ip6";
inline constexpr std::string_view publicCfgOptionTransportsKey = "wyr/publicHub/transports";
inline constexpr std::string_view publicCfgOptionEntryKey = "wyr/publicHub/entry";
inline constexpr std::string_view publicCfgOptionExitKey = "wyr/publicHub/exit";

// What the module "cabin" prepares: the public hub options, on a public hub.
foundation::Error prep();

// Registers the options and their getters, then the run-time defaults.
foundation::Error prepPublicHubConfig();

// A new announcement from the current option values (ID and Timestamp left
// to the caller).
std::shared_ptr<hub::Announcement> getPublicHubInfo();

// Run-time defaults of name, IPv4 and IPv6.
void setDynamicPublicDefaults();

// Sources of the dynamic defaults (null: the machine's own).
using HostNameFunc = std::function<std::optional<std::string>()>;
using AddressesFunc = std::function<foundation::Result<firewall::netenv::AssignedAddresses>()>;
void SetDefaultSourcesForTesting(HostNameFunc hostName, AddressesFunc addresses);

}  // namespace privnet::cabin
