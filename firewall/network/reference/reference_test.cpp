/*
 * Checks the port and protocol lookups in both directions, then the inputs that must find nothing.
 * Each listed pair is looked up by number and by name, so a wrong row shows from both sides.
 */
#include "firewall/network/reference/reference.hpp"

#include <gtest/gtest.h>

namespace firewall::network::reference {
namespace {

TEST(Reference, PortsBothWays) {
  struct Case {
    uint16_t port;
    const char* name;
  };
  // A sample of the port table, with the hyphenated names among it.
  for (const Case& c : {Case{20, "FTP-DATA"}, Case{53, "DNS"}, Case{67, "DHCP-SERVER"},
                        Case{68, "DHCP-CLIENT"}, Case{443, "HTTPS"}, Case{465, "SMTP-SSL"},
                        Case{587, "SMTP-ALT"}, Case{995, "POP3-SSL"}}) {
    EXPECT_EQ(GetPortName(c.port), c.name) << c.port;
    EXPECT_EQ(GetPortNumber(c.name), c.port) << c.name;
  }
  EXPECT_EQ(GetPortName(8080), std::nullopt);
  EXPECT_EQ(GetPortName(0), std::nullopt);
  EXPECT_EQ(GetPortNumber("dns"), std::nullopt);  // upper case only
  EXPECT_EQ(GetPortNumber(""), std::nullopt);
}

TEST(Reference, ProtocolsBothWays) {
  struct Case {
    uint8_t number;
    const char* name;
  };
  // These are all the rows of the protocol table; a new row there needs a new case here.
  for (const Case& c : {Case{1, "ICMP"}, Case{2, "IGMP"}, Case{6, "TCP"}, Case{17, "UDP"},
                        Case{27, "RDP"}, Case{33, "DCCP"}, Case{58, "ICMP6"},
                        Case{136, "UDP-LITE"}}) {
    // The cast makes a failure print the number, as a uint8_t would be streamed as a character.
    EXPECT_EQ(GetProtocolName(c.number), c.name) << int(c.number);
    EXPECT_EQ(GetProtocolNumber(c.name), c.number) << c.name;
  }
  EXPECT_EQ(GetProtocolName(50), std::nullopt);
  EXPECT_EQ(GetProtocolName(0), std::nullopt);
  EXPECT_EQ(GetProtocolNumber("tcp"), std::nullopt);
  // Upper case alone is not enough: the table spells this protocol ICMP6.
  EXPECT_EQ(GetProtocolNumber("ICMPV6"), std::nullopt);
}

}  // namespace
}  // namespace firewall::network::reference
