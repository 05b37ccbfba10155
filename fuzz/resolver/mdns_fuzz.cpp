// A datagram on the multicast DNS sockets: unpacked and handed to the
// message handler. Nothing may crash, and however many answers arrive, the
// unsolicited ones counted stay within the limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firewall/resolver/mdns.hpp"
#include "foundation/log/log.hpp"

namespace resolver = firewall::resolver;
namespace dnsmsg = firewall::network::dnsmsg;
namespace netutils = firewall::network::netutils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // Without a database every save fails with a warning; keep them quiet.
    foundation::log::SetLogLevel(foundation::log::CriticalLevel);
    resolver::MDNSLimits l;
    l.maxUnsolicited = 8;
    l.maxPerSender = 3;
    resolver::setMDNSLimits(l);
    return true;
  }();
  (void)once;
  auto msg = dnsmsg::Message::Unpack(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  // A handful of senders, picked by the last byte.
  uint8_t who = size > 0 ? static_cast<uint8_t>(data[size - 1] & 7) : 0;
  resolver::detail::handleMDNSMessage(*msg, netutils::IP::V4(169, 254, 0, who));
  if (resolver::detail::unsolicitedCountForTesting() > 8) std::abort();
  return 0;
}
