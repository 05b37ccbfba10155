/*
 * Maps IP versions and protocol numbers to sizes, names and decoder layer types.
 * LayerTypeForIPProtocol is the hand-written mapping, and the reverse table is computed from it on
 * first use, so the two directions cannot drift apart.
 */
#include "firewall/network/packet/packet.hpp"

#include <array>

#include <fmt/format.h>

namespace firewall::network::packet {

// The enum can hold numbers without a name, such as 5; those pass the switch and give 0.
int ByteSize(IPVersion v) {
  switch (v) {
    case IPVersion::IPv4:
      return 4;
    case IPVersion::IPv6:
      return 16;
  }
  return 0;
}

std::string String(IPVersion v) {
  switch (v) {
    case IPVersion::IPv4:
      return "IPv4";
    case IPVersion::IPv6:
      return "IPv6";
  }
  return fmt::format("<unknown ip version, {}>", static_cast<unsigned>(v));
}

// Protocol 61 has an enumerator but no case here, so it prints as "<unknown protocol, 61>".
std::string String(IPProtocol p) {
  switch (p) {
    case IPProtocol::ICMP:
      return "ICMP";
    case IPProtocol::IGMP:
      return "IGMP";
    case IPProtocol::TCP:
      return "TCP";
    case IPProtocol::UDP:
      return "UDP";
    case IPProtocol::ICMPv6:
      return "ICMPv6";
    case IPProtocol::UDPLite:
      return "UDPLite";
    case IPProtocol::RAW:
      return "RAW";
    default:
      break;
  }
  return fmt::format("<unknown protocol, {}>", static_cast<unsigned>(p));
}

const Error& ErrFailedToLoadPayload() {
  static const Error e = foundation::errors::Sentinel("could not load packet payload");
  return e;
}

LayerType LayerTypeForIPProtocol(uint8_t protocol) {
  switch (static_cast<IPProtocol>(protocol)) {
    case IPProtocol::ICMP:
      return LayerType::ICMPv4;
    case IPProtocol::IGMP:
      return LayerType::IGMP;
    case IPProtocol::TCP:
      return LayerType::TCP;
    case IPProtocol::UDP:
      return LayerType::UDP;
    case IPProtocol::ICMPv6:
      return LayerType::ICMPv6;
    case IPProtocol::UDPLite:
      return LayerType::UDPLite;
    default:
      break;
  }
  return LayerType::Zero;
}

namespace {

// Relies on UDPLite being the last enumerator. A layer type added after it must take its place
// here, or the table would be too short for its index.
constexpr size_t kLayerTypes = static_cast<size_t>(LayerType::UDPLite) + 1;

std::array<IPProtocol, kLayerTypes> genIPProtocolFromLayerType() {
  std::array<IPProtocol, kLayerTypes> t{};
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
  // would not end.
  for (unsigned i = 0; i <= 255; i++) {
    t[static_cast<size_t>(LayerTypeForIPProtocol(static_cast<uint8_t>(i)))] =
        static_cast<IPProtocol>(i);
  }
  return t;
}

}  // namespace

IPProtocol IPProtocolFromLayerType(LayerType t) {
  static const std::array<IPProtocol, kLayerTypes> table = genIPProtocolFromLayerType();
  auto i = static_cast<size_t>(t);
  // A value past the table gives 0, unlike LayerType::Zero, whose slot was last written by 255.
  return i < table.size() ? table[i] : IPProtocol{0};
}

}  // namespace firewall::network::packet
