// The network change monitor: a digest of the interfaces, compared on a
// timer or when the online status changed; every change found wakes the
// online check.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <memory>
#include <mutex>

#include "firewall/netenv/internal.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::netenv {

namespace errors = foundation::errors;
namespace log = foundation::log;
using foundation::concurrency::Context;

namespace {

// Settings that tests may replace while the monitor reads them, so every access takes mu. An empty
// lister means the real interfaces.
struct MonitorState {
  std::mutex mu;
  InterfacesFunc lister;  // guarded by mu
  std::chrono::milliseconds offline{1000}, online{15000};  // guarded by mu
};

// Allocated on first use and never freed, so a worker still running while statics are destroyed
// finds a live mutex.
MonitorState& M() {
  static MonitorState* m = new MonitorState();
  return *m;
}

int prefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

foundation::Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return errors::Unexpected(errors::New(std::string("getifaddrs: ") + std::strerror(errno)));
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  // By interface index: the order the operating system lists them in.
  std::map<unsigned, NetInterface> byIndex;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    unsigned idx = if_nametoindex(a->ifa_name);
    auto& iface = byIndex[idx];
    iface.name = a->ifa_name;
    iface.flags = a->ifa_flags;
    // The interface is already recorded with its name and flags, so a link without an address
    // still counts in the digest.
    if (a->ifa_addr == nullptr) continue;
    std::optional<netutils::IP> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = netutils::IP::Parse([&] {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        return std::string(buf);
      }());
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip = netutils::IP::Parse([&] {
        char buf[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        return std::string(buf);
      }());
    }
    if (ip) iface.addrs.push_back(ip->String() + "/" + std::to_string(prefixLen(a->ifa_netmask)));
  }
  std::vector<NetInterface> out;
  for (auto& [idx, iface] : byIndex) out.push_back(std::move(iface));
  return out;
}

// Joins the names in table order. Flags outside the table are dropped, so a change in those alone
// does not alter the digest.
std::string interfaceFlagsString(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> names[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
  };
  std::string s;
  for (auto [bit, name] : names) {
    if ((flags & bit) == 0) continue;
    if (!s.empty()) s += "|";
    s += name;
  }
  return s.empty() ? "0" : s;
}

// Order counts: the same entries listed differently give another digest and so a reported change.
// systemInterfaces keeps the interfaces sorted by index.
std::string interfacesDigest(const std::vector<NetInterface>& list) {
  std::string data;
  for (const auto& i : list) {
    data += i.name;
    data += interfaceFlagsString(i.flags);
    for (const auto& a : i.addrs) data += a;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The raw text serves as well when hashing fails, since the monitor only compares digests for
  // equality.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr) != 1) return data;
  return std::string(reinterpret_cast<const char*>(md), n);
}

void setInterfacesForTesting(InterfacesFunc f) {
  auto& m = M();
  std::lock_guard l(m.mu);
  m.lister = std::move(f);
}

void setChangeMonitorIntervalsForTesting(std::chrono::milliseconds offline,
                                         std::chrono::milliseconds online) {
  auto& m = M();
  std::lock_guard l(m.mu);
  m.offline = offline;
  m.online = online;
}

// Each round waits, lists the interfaces and compares their digest with that of the last good
// listing. Returns without an error once ctx ends.
Error monitorNetworkChanges(const Context& ctx) {
  auto& m = M();
  auto trigger = networkChangeCheckTrigger();
  std::optional<std::string> prev;
  while (!ctx.Err()) {
    InterfacesFunc lister;
    std::chrono::milliseconds interval;
    {
      // Copied so that neither the wait nor the lister runs under the mutex. A setting changed
      // during a wait takes effect in the round after it.
      std::lock_guard l(m.mu);
      lister = m.lister;
      interval = Online() ? m.online : m.offline;
    }
    // The wait ends on a trigger, after the interval or with ctx. A trigger and a timeout lead to
    // the same check, so the result is dropped.
    auto [wait, cancel] = foundation::concurrency::WithTimeout(ctx, interval);
    (void)trigger.Receive(wait);
    cancel();
    if (ctx.Err()) break;

    auto list = lister ? lister() : systemInterfaces();
    if (!list) {
      log::Warningf("netenv: failed to get interfaces: {}", list.error());
      // prev stays as it was, so a change that happens while listing fails is still found by the
      // next listing that works.
      continue;
    }
    std::string digest = interfacesDigest(*list);
    if (!prev) {
      prev = std::move(digest);
      continue;
    }
    if (digest == *prev) continue;
    prev = std::move(digest);
    // Also when the wake-up came from a status change: the check that made
    // it may have run on the interfaces before this change. An unchanged
    // status wakes nobody, so this cannot loop.
    triggerOnlineStatusInvestigation();
    networkChangedBroadcast().NotifyAndReset();
    // Without a module there is no event to raise; holders of the flag were already told by the
    // broadcast.
    if (foundation::modules::Module* mod = module()) mod->TriggerEvent("network changed", std::any());
  }
  return {};
}

}  // namespace firewall::netenv
