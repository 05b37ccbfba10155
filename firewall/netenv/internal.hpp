// Inside the network environment: the network-change broadcast, the parsers
// of the system's files, the network manager query and the test hooks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/netenv/netenv.hpp"

namespace foundation::modules {
class Module;
}

namespace firewall::netenv {

// The broadcast behind every network-changed flag; the network change
// monitor calls NotifyAndReset on it.
const foundation::utils::BroadcastFlag& networkChangedBroadcast();

// Sets the IPv6 flag from the assigned addresses; called first when the
// module prepares.
void checkForIPv6Stack();

// Registers the API endpoints "network/gateways" and "network/nameservers",
// owned by module m.
Error registerAPIEndpoints(foundation::modules::Module* m);

// One address of an interface as the operating system lists it.
struct InterfaceAddr {
  // The address with its prefix length, or nullopt for an address of
  // another kind (then kind names it).
  std::optional<netutils::IPNet> net;
  netutils::IP ip;
  std::string kind;
};
using InterfaceAddrsFunc = std::function<Result<std::vector<InterfaceAddr>>()>;
// Replaces the source of interface addresses; an empty function restores
// the operating system's.
void setInterfaceAddrsForTesting(InterfaceAddrsFunc f);

// The files read for gateways and nameservers.
struct SystemFiles {
  std::string route = "/proc/net/route";
  std::string ipv6Route = "/proc/net/ipv6_route";
  std::string resolvConf = "/etc/resolv.conf";
};
// Replaces the paths; returns the previous ones.
SystemFiles setSystemFilesForTesting(SystemFiles f);

// One line of "/proc/net/route": the gateway of a default route (mapped
// form), or nullopt. Problems with the gateway field are logged.
std::optional<netutils::IP> parseRouteLine(std::string_view line);
// One line of "/proc/net/ipv6_route": the next hop of a default route.
std::optional<netutils::IP> parseIPv6RouteLine(std::string_view line);
// Whole tables, line by line.
std::vector<netutils::IP> parseRouteTable(std::string_view text);
std::vector<netutils::IP> parseIPv6RouteTable(std::string_view text);

// The nameservers of a resolv.conf text, each with the file's search list.
std::vector<Nameserver> parseResolvConf(std::string_view text);

// Appends the entries of more whose address is not in list yet.
void mergeNameservers(std::vector<Nameserver>& list, const std::vector<Nameserver>& more);

// The network manager's nameservers of all active connections, primary
// connection first.
Result<std::vector<Nameserver>> getNameserversFromDbus();

// Longest time one D-Bus call may take.
inline constexpr std::chrono::seconds kDbusCallTimeout{5};

}  // namespace firewall::netenv
