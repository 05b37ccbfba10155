/*
 * Installs four process-wide hooks in the constructor and puts the defaults back in the
 * destructor, so two instances at once would overwrite each other. The interface list and DNS
 * hooks hold the shared state and not this object; they count listings and record names there,
 * where the accessors read them.
 */
#include "firewall/netenv/testing/standins.hpp"

#include <net/if.h>

namespace firewall::netenv::testing {

using foundation::concurrency::Context;

LoopbackStandIns::LoopbackStandIns() {
  state_->interfaces = {
      {"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {"127.0.0.1/8", "::1/128"}},
      {"eth0", IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING, {"192.168.1.20/24"}},
  };
  setPortalTestForTesting(server_.URL(0) + kPortalPath, std::chrono::milliseconds(1000));
  setInterfaceAddrsForTesting([]() -> foundation::Result<std::vector<InterfaceAddr>> {
    InterfaceAddr a;
    a.net = *netutils::IPNet::ParseCIDR("192.168.1.20/24");
    a.ip = *netutils::IP::Parse("192.168.1.20");
    a.kind = "ip";
    return std::vector<InterfaceAddr>{a};
  });
  // Returns a copy made under the lock, so SetInterfaces can swap the list while the monitor still
  // works on the former one.
  setInterfacesForTesting([s = state_]() -> foundation::Result<std::vector<NetInterface>> {
    s->listings++;
    std::lock_guard l(s->mu);
    return s->interfaces;
  });
  SetDNSTestQueryFunc([s = state_](const Context&, std::string_view fqdn) {
    {
      std::lock_guard l(s->mu);
      s->dnsQueries.emplace_back(fqdn);
    }
    DNSTestAnswer a;
    a.answered = true;
    a.ips.push_back(*netutils::IP::Parse(kDNSTestExpectedIP));
    return a;
  });
}

LoopbackStandIns::~LoopbackStandIns() {
  SetDNSTestQueryFunc(nullptr);
  setInterfacesForTesting({});
  setInterfaceAddrsForTesting({});
  setPortalTestForTesting(std::string(kPortalTestURL), std::chrono::milliseconds(1000));
}

void LoopbackStandIns::SetInterfaces(std::vector<NetInterface> list) {
  std::lock_guard l(state_->mu);
  state_->interfaces = std::move(list);
}

std::vector<std::string> LoopbackStandIns::DNSQueries() const {
  std::lock_guard l(state_->mu);
  return state_->dnsQueries;
}

}  // namespace firewall::netenv::testing
