// Resolving a query: compliance, the cache, deduplication and the upstream
// passes; also the network environment's DNS test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "firewall/netenv/online.hpp"
#include "firewall/resolver/resolver.hpp"

namespace firewall::resolver {

// An answer and an error can come together: a stale answer with ErrOffline.
struct Resolved {
  RRCachePtr rr;
  Error err;
};

Resolved Resolve(const Context& ctx, Query* q);

// Normalises the name; false for an empty one.
bool check(Query& q);
// Refuses names that must never leave the device.
Error checkCompliance(const Query& q);
void InitPublicSuffixData(Query& q);

// The name of ip's PTR record, only when a forward lookup of that name leads
// back to ip, compared as text.
Result<std::string> ResolveIPAndValidate(const Context& ctx, std::string_view ip,
                                         uint8_t securityLevel);
// The reverse name of an address ("4.3.2.1.in-addr.arpa.").
Result<std::string> reverseName(std::string_view ip);

// The DNS test of the network environment.
netenv::DNSTestAnswer testConnectivity(const Context& ctx, std::string_view fqdn);

// The name the network environment's online check resolves.
inline constexpr std::string_view dnsTestDomain = "online-check.gatewright.net.";

// Internal steps, visible for tests.
RRCachePtr checkCache(const Context& ctx, const Query& q);
bool shouldResetCache(const Query& q);
Resolved resolveAndCache(const Context& ctx, Query& q, RRCachePtr stale);
namespace detail {
void resetResolveStateForTesting();
// Background refreshes currently running.
size_t refreshesInFlightForTesting();
}  // namespace detail

}  // namespace firewall::resolver
