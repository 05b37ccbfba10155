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
#include "firewall/netenv/online.hpp"
#include "foundation/concurrency/channel.hpp"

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

// Appends the entries of more whose address is not in list yet (an IPv4
// address and its mapped form are one address).
void mergeNameservers(std::vector<Nameserver>& list, std::vector<Nameserver> more);

// The network manager's nameservers of all active connections, primary
// connection first.
Result<std::vector<Nameserver>> getNameserversFromDbus();

// Longest time one D-Bus call may take.
inline constexpr std::chrono::seconds kDbusCallTimeout{5};

// Online status.

// The portal test's target: an address of the documentation range that no
// real host uses.
inline constexpr std::string_view kPortalTestIP = "192.0.2.1";
inline constexpr std::string_view kPortalTestURL = "http://192.0.2.1/";
// The name that stands for a portal known only by address.
inline constexpr std::string_view kSpecialCaptivePortalDomain = "captiveportal.gatewright.invalid.";

// A portal URL that passed the checks: http or https and a valid host.
struct PortalURL {
  std::string url;   // normalised text form
  std::string host;  // without port or brackets
  std::optional<netutils::IP> ip;
};
// Parses a portal URL; nullopt unless the scheme is http or https and the
// host is an IP address or a plain host name.
std::optional<PortalURL> parsePortalURL(const std::string& url);

// Sets the status (compare-and-swap; unchanged status reports nothing),
// applies the portal, and on a change raises "online status changed",
// logs, wakes the change monitor, updates the notification and, once
// online, asks for an update check.
void updateOnlineStatus(OnlineStatus status, const std::optional<PortalURL>& portal,
                        std::string_view comment);
// With a URL: keeps a known portal, or records and announces this one.
// Without: clears the portal and its notification.
void setCaptivePortal(const std::optional<PortalURL>& url);
// Shows the one notification for offline or limited, or removes it.
void notifyOnlineStatus(OnlineStatus status);

// The triggers: room for one pending signal each; never block.
void triggerOnlineStatusInvestigation();
void triggerNetworkChangeCheck();
foundation::concurrency::Channel<bool> investigationTrigger();
foundation::concurrency::Channel<bool> networkChangeCheckTrigger();

// Replaces the updates module's check (tests); empty restores it.
void setUpdateCheckForTesting(std::function<void()> fn);
// Back to the initial state (tests).
void resetOnlineStateForTesting();

// The online check.

// A name that exists only for the check, and what it resolves to.
inline constexpr std::string_view kDNSTestDomain = "online-check.gatewright.net.";
inline constexpr std::string_view kDNSTestExpectedIP = "198.51.100.17";

struct OnlineCheckResult {
  OnlineStatus status;
  std::optional<PortalURL> portal;
  std::string comment;
};
// Decides the online status: the flags, the addresses, the portal test and
// the DNS check, in this order.
OnlineCheckResult checkOnlineStatus(const foundation::concurrency::Context& ctx);
// Runs the check and applies its result.
void runOnlineCheck(const foundation::concurrency::Context& ctx);
// How long the online monitor waits in a status; nullopt: only a trigger.
std::optional<std::chrono::milliseconds> onlineStatusTimer(OnlineStatus s);
// The service worker "monitor online status".
Error monitorOnlineStatus(const foundation::concurrency::Context& ctx);
// The online checks started and ended so far (tests): checks run one at a
// time, so once `ended` passes a `started` read earlier, a check that
// started after that read has applied its result.
struct OnlineCheckCounts {
  uint64_t started = 0;
  uint64_t ended = 0;
};
OnlineCheckCounts onlineChecksForTesting();
// Replaces onlineStatusTimer for the online monitor from its next wait on
// (tests); empty restores it.
void setOnlineStatusTimerForTesting(
    std::function<std::optional<std::chrono::milliseconds>(OnlineStatus)> fn);
// Points the portal test elsewhere (tests: a loopback server).
void setPortalTestForTesting(std::string url, std::chrono::milliseconds timeout);

// The network change monitor.

// One interface as the operating system lists it: name, flags (IFF_*) and
// addresses as "address/prefix length".
struct NetInterface {
  std::string name;
  unsigned flags = 0;
  std::vector<std::string> addrs;
};
using InterfacesFunc = std::function<Result<std::vector<NetInterface>>()>;
// The operating system's interfaces, by index.
Result<std::vector<NetInterface>> systemInterfaces();
// The names of the set flags joined by "|", or "0".
std::string interfaceFlagsString(unsigned flags);
// SHA-1 over every interface's name, flags and addresses, in list order.
std::string interfacesDigest(const std::vector<NetInterface>& list);
// The service worker "monitor network changes".
Error monitorNetworkChanges(const foundation::concurrency::Context& ctx);
// Replaces the interface lister; empty restores the operating system's.
void setInterfacesForTesting(InterfacesFunc f);
// The check intervals while offline and online (1 s and 15 s).
void setChangeMonitorIntervalsForTesting(std::chrono::milliseconds offline,
                                         std::chrono::milliseconds online);

}  // namespace firewall::netenv
