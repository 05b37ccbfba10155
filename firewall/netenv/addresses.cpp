/*
 * Lists the addresses assigned to the machine's network interfaces, split into IPv4 and IPv6, and
 * keeps a flag that says whether IPv6 is present. The raw list comes from getifaddrs or from a
 * function that tests put in its place; GetAssignedAddresses sorts it and drops entries without a
 * network. The global list and the IPv6 flag are both derived from that result. The flag is a
 * snapshot that changes only when checkForIPv6Stack runs.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "firewall/netenv/internal.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/log/log.hpp"

namespace firewall::netenv {

namespace errors = foundation::errors;
namespace log = foundation::log;
using netutils::IP;

namespace {

// Starts as true, so IPv6 counts as enabled until a check succeeds. The object is never freed and
// stays usable during process exit.
std::atomic<bool>& ipv6Flag() {
  static std::atomic<bool>* f = new std::atomic<bool>(true);
  return *f;
}

int prefixLength(const sockaddr* mask) {
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += __builtin_popcount(b[i]);
  return bits;
}

Result<std::vector<InterfaceAddr>> systemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return errors::Unexpected(errors::Errorf("route ip+net: {}", std::strerror(errno)));
  }
  std::vector<InterfaceAddr> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    int fam = a->ifa_addr->sa_family;
    // Link-layer entries describe the interface itself, not an address.
    if (fam == AF_PACKET) continue;
    InterfaceAddr ia;
    if (fam == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ia.ip = *IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    } else if (fam == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ia.ip = *IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
    } else {
      // Listed with net unset, so that GetAssignedAddresses can name the kind in its warning and
      // skip the entry.
      ia.kind = fmt::format("sockaddr family {}", fam);
      out.push_back(std::move(ia));
      continue;
    }
    // prefixLength picks the memory layout by the mask's own family, so the mask must match the
    // address.
    if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == fam) {
      ia.net = netutils::IPNet::Make(ia.ip, prefixLength(a->ifa_netmask));
    }
    if (!ia.net) ia.kind = "address without netmask";
    out.push_back(std::move(ia));
  }
  freeifaddrs(list);
  return out;
}

struct AddrSource {
  std::mutex mu;
  InterfaceAddrsFunc fn;  // guarded by mu; empty: the system's
};

AddrSource& addrSource() {
  static AddrSource* s = new AddrSource();
  return *s;
}

}  // namespace

void setInterfaceAddrsForTesting(InterfaceAddrsFunc f) {
  std::lock_guard lock(addrSource().mu);
  addrSource().fn = std::move(f);
}

Result<AssignedAddresses> GetAssignedAddresses() {
  // Copied under the lock and called after it is released, so a slow source does not hold up the
  // setter.
  InterfaceAddrsFunc fn;
  {
    std::lock_guard lock(addrSource().mu);
    fn = addrSource().fn;
  }
  auto addrs = fn ? fn() : systemInterfaceAddrs();
  if (!addrs) return errors::Unexpected(addrs.error());
  AssignedAddresses out;
  for (const auto& a : *addrs) {
    if (!a.net) {
      log::Warningf("netenv: interface address of unexpected type {}", a.kind);
      continue;
    }
    if (a.ip.Is4()) {
      out.IPv4.push_back(a.ip.To4());
    } else {
      out.IPv6.push_back(a.ip);
    }
  }
  return out;
}

Result<AssignedAddresses> GetAssignedGlobalAddresses() {
  auto all = GetAssignedAddresses();
  if (!all) return all;
  AssignedAddresses out;
  for (const auto& ip : all->IPv4) {
    if (netutils::IsGlobal(netutils::GetIPScope(ip))) out.IPv4.push_back(ip);
  }
  for (const auto& ip : all->IPv6) {
    if (netutils::IsGlobal(netutils::GetIPScope(ip))) out.IPv6.push_back(ip);
  }
  return out;
}

// On failure the flag keeps its former value. Any IPv6 address sets it, even a link-local one such
// as fe80::1, because the unfiltered list is used.
void checkForIPv6Stack() {
  auto addrs = GetAssignedAddresses();
  if (!addrs) {
    log::Warningf("netenv: failed to get assigned addresses to check for ipv6 stack: {}",
                  addrs.error());
    return;
  }
  ipv6Flag().store(!addrs->IPv6.empty());
}

bool IPv6Enabled() { return ipv6Flag().load(); }

}  // namespace firewall::netenv
