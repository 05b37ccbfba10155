// The resolv.conf reader and the nameserver merge: any file text, however
// long or odd, gives nameservers that share one search list of single
// words, and merging keeps the first entry of each address once (an IPv4
// address and its mapped form being one), so merging again adds nothing.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/netenv/internal.hpp"

namespace netenv = firewall::netenv;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string key(const netenv::netutils::IP& ip) { return ip.To16().String(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = netenv::parseResolvConf(text);
  for (const auto& ns : list) {
    check(!ns.IP.Empty());
    check(&ns.Search.get() == &list.front().Search.get());
  }
  if (!list.empty()) {
    for (const auto& d : list.front().Search) {
      check(d.find_first_of(" \n") == std::string::npos);
    }
  }

  std::vector<netenv::Nameserver> merged;
  netenv::mergeNameservers(merged, list);
  std::set<std::string> seen;
  size_t next = 0;
  for (const auto& ns : list) {
    if (!seen.insert(key(ns.IP)).second) continue;
    // The first entry of each address, in file order.
    check(next < merged.size() && merged[next].IP == ns.IP);
    next++;
  }
  check(next == merged.size());
  size_t before = merged.size();
  netenv::mergeNameservers(merged, list);
  check(merged.size() == before);
  return 0;
}
