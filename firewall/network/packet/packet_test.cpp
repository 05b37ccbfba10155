/*
 * Checks the packet helpers: version sizes and names, protocol names, the map between protocol
 * numbers and layer types, the local and remote view of an Info, and the payload error. Numbers
 * without a name are cast into the enums on purpose, because the helpers must answer for such
 * values too.
 */
#include "firewall/network/packet/packet.hpp"

#include <gtest/gtest.h>

namespace firewall::network::packet {
namespace {

TEST(IPVersion, SizesAndNames) {
  EXPECT_EQ(ByteSize(IPVersion::IPv4), 4);
  EXPECT_EQ(ByteSize(IPVersion::IPv6), 16);
  // A version other than 4 or 6 has no address size and gives 0.
  EXPECT_EQ(ByteSize(static_cast<IPVersion>(5)), 0);
  EXPECT_EQ(String(IPVersion::IPv4), "IPv4");
  EXPECT_EQ(String(IPVersion::IPv6), "IPv6");
  EXPECT_EQ(String(static_cast<IPVersion>(0)), "<unknown ip version, 0>");
}

TEST(IPProtocol, Names) {
  struct Case {
    unsigned number;
    const char* name;
  };
  // The last three rows have no name, so the text must carry the number itself; 132 is an assigned
  // protocol number and still counts as unknown here.
  const Case cases[] = {
      {1, "ICMP"},
      {2, "IGMP"},
      {6, "TCP"},
      {17, "UDP"},
      {58, "ICMPv6"},
      {136, "UDPLite"},
      {255, "RAW"},
      {61, "<unknown protocol, 61>"},
      {0, "<unknown protocol, 0>"},
      {132, "<unknown protocol, 132>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<IPProtocol>(c.number)), c.name);
  }
}

TEST(IPProtocol, LayerTypeTableKeepsTheLastNumberPerType) {
  EXPECT_EQ(IPProtocolFromLayerType(LayerType::ICMPv4), IPProtocol::ICMP);
  EXPECT_EQ(IPProtocolFromLayerType(LayerType::TCP), IPProtocol::TCP);
  EXPECT_EQ(IPProtocolFromLayerType(LayerType::UDP), IPProtocol::UDP);
  EXPECT_EQ(IPProtocolFromLayerType(LayerType::ICMPv6), IPProtocol::ICMPv6);
  EXPECT_EQ(IPProtocolFromLayerType(LayerType::UDPLite), IPProtocol::UDPLite);
  // Every unknown number shares one layer type; the highest wins.
  EXPECT_EQ(IPProtocolFromLayerType(LayerType::Zero), IPProtocol::RAW);
  // The way back loses the number: 61 maps to Zero, and Zero maps to RAW, not to 61.
  EXPECT_EQ(LayerTypeForIPProtocol(61), LayerType::Zero);
}

TEST(Info, LocalAndRemoteFollowDirection) {
  // Inbound is left at its default, which must mean outbound: the source is then the local end.
  Info out;
  out.Src = netutils::IP::V4(10, 0, 0, 2);
  out.Dst = netutils::IP::V4(93, 184, 216, 34);
  out.SrcPort = 50000;
  out.DstPort = 443;
  EXPECT_EQ(out.LocalIP(), out.Src);
  EXPECT_EQ(out.RemoteIP(), out.Dst);
  EXPECT_EQ(out.LocalPort(), 50000);
  EXPECT_EQ(out.RemotePort(), 443);

  // The copy keeps source and destination and flips just the flag, so the accessors alone have to
  // swap the ends: the local port goes from 50000 to 443.
  Info in = out;
  in.Inbound = true;
  EXPECT_EQ(in.LocalIP(), in.Dst);
  EXPECT_EQ(in.RemoteIP(), in.Src);
  EXPECT_EQ(in.LocalPort(), 443);
  EXPECT_EQ(in.RemotePort(), 50000);
}

TEST(Errors, FailedToLoadPayloadIsASentinel) {
  EXPECT_EQ(ErrFailedToLoadPayload().Message(), "could not load packet payload");
  // Wrapping adds context to the error, and Is must still find the sentinel beneath it.
  auto wrapped = foundation::errors::Wrap(ErrFailedToLoadPayload(), "packet 7");
  EXPECT_TRUE(foundation::errors::Is(wrapped, ErrFailedToLoadPayload()));
}

}  // namespace
}  // namespace firewall::network::packet
